"""wq-backtest walkforward: optimise on a window of days, trade the next window blind, and stitch the blind ones.

    wq-backtest walkforward [--data FILE] --train DAYS --test DAYS [--anchored]
                            [--vary NAME=SPEC]... [--set NAME=VALUE]... [--setting FILE.json]
                            [--search grid|tpe] [--trials N] [--target STAT] [--workers N]
                            [--scheduler ADDRESS] [--journal DIR] [--out DIR] [--no-progress]
                            [data read, contract, cost and history options of wq-backtest]

Without --data it runs on the long default data set (63 trading days,
generated into the cache at first use). Each window's search is journaled in
DIR/journal-window-NNN.sqlite (DIR: --journal, default the output folder); the
same command again resumes.
Writes windows.csv (each window's days, chosen setting and in- and
out-of-sample figures), the stitched out-of-sample trades.csv, daily.csv and
summary.json (the figures of a single run), walkforward.json, report.html
(the walk-forward page) and oos-report.html (the stitched stretch as a single
run's report). Exit status as a sweep's: 2 for bad options or input, 3 when
every trial failed, 130 or 128 + the signal when interrupted.
"""

import argparse
import csv
import dataclasses
from collections.abc import Sequence
from pathlib import Path
from typing import Any, TextIO

from ..errors import BacktestError, SettingError, names_note, output_error
from ..output import ownership, result_files
from ..output.pages import report as html_report
from ..output.progress import SweepProgress
from ..research import page
from ..research.walkforward import (
    ANNUAL_RETURN,
    WalkForwardOptions,
    WalkForwardResult,
    Window,
    journal_files,
    journal_name,
    walk_forward,
    windows_of,
    write_summary_record,
)
from ..sweep import ranking
from ..sweep.command import available_cores
from ..sweep.dask_runner import DaskRunner, probe
from ..sweep.journal import check_journal_file
from ..sweep.local_pool import LocalRunner
from ..sweep.space import Dimension
from ..sweep.spec import check_size, check_spec
from ..sweep.trial_records import TrialOutcome
from .help_text import targets_text
from .options import (
    HelpFormatter,
    add_output_options,
    add_run_options,
)
from .sweep import add_search_options, spec_from_args

NAME = "wq-backtest walkforward"
EXIT_EVERY_TRIAL_FAILED = 3  # as a sweep's, and a single run's whose strategy fails
OUT_KIND = "walkforward"
OUTPUT_FILES = (
    "windows.csv",
    "walkforward.json",
    "trades.csv",
    "daily.csv",
    "summary.json",
    "oos-report.html",
    "report.html",
    "plotly.min.js",  # the charting library, one copy for both pages
)
DEFAULT_TRAIN = 20
DEFAULT_TEST = 10


def _days(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of trading days") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is below 1")
    return value


def add_parser(commands: "argparse._SubParsersAction[Any]") -> argparse.ArgumentParser:
    """The walkforward command's parser."""
    p = commands.add_parser(
        "walkforward",
        prog=NAME,
        help="a walk-forward analysis (wq-backtest walkforward --help)",
        description=__doc__.split("\n")[0],
        epilog=targets_text(),
        formatter_class=HelpFormatter,
    )
    p.add_argument("--train", type=_days, default=DEFAULT_TRAIN, metavar="DAYS", help="trading days a search trains on")
    p.add_argument(
        "--test", type=_days, default=DEFAULT_TEST, metavar="DAYS", help="trading days its best setting is traded on"
    )
    p.add_argument(
        "--anchored",
        action="store_true",
        help="every window trains from the first day after the history (default: rolling windows of --train days)",
    )
    add_search_options(p)
    p.add_argument(
        "--journal", type=Path, metavar="DIR", help="folder of the windows' journals (default: the output folder)"
    )
    add_run_options(p)
    add_output_options(p, "walkforward-out")
    p.set_defaults(command=run)
    return p


WINDOW_FIGURES = ("sharpe_ratio", ANNUAL_RETURN, "total_net_pnl", "max_drawdown_pct", "total_trade_count")


def _value(x: object) -> str:
    if x is None:
        return ""
    if isinstance(x, float):
        return repr(x)
    return str(x)


def write_windows(path: Path, wf: WalkForwardResult, dims: Sequence[Dimension], target: str) -> Path:
    """windows.csv: one row a window: its days, the setting chosen, in- and out-of-sample figures."""
    figures = [target] + [f for f in WINDOW_FIGURES if f != target]
    header = ["window", "train_first", "train_last", "test_first", "test_last", "trials"]
    header += [d.name for d in dims]
    header += [f"in_sample_{f}" for f in figures] + [f"out_of_sample_{f}" for f in figures]
    header += ["efficiency_pct", "deflated_sharpe_ratio_pct", "pbo_pct"]
    with open(path, "w", encoding="utf-8", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(header)
        for w in wf.windows:
            stats = w.assessment.figures()
            row = list(w.window.as_dict().values()) + [w.trials]
            row += [None if w.setting is None else w.setting.get(d.name) for d in dims]
            row += [w.in_sample(f) for f in figures] + [w.out_of_sample(f) for f in figures]
            row += [w.efficiency_pct, stats.get("deflated_sharpe_ratio_pct"), stats.get("pbo_pct")]
            out.writerow([_value(v) for v in row])
    return path


def _cell(value: float | None, fmt: str = ".3g") -> str:
    return "n/a" if value is None else format(value, fmt)


def window_lines(wf: WalkForwardResult, dims: Sequence[Dimension], target: str) -> list[str]:
    """The windows as a small table for the printout."""
    head = ["window", "train", "test", "trials", "setting", f"IS {target}", f"OOS {target}", "WFE %", "DSR %", "PBO %"]
    rows = []
    for w in wf.windows:
        stats = w.assessment.figures()
        setting = "none" if w.setting is None else " ".join(f"{d.name}={w.setting.get(d.name)}" for d in dims)
        rows.append(
            [
                str(w.window.number + 1),
                f"{w.window.train_first}..{w.window.train_last}",
                f"{w.window.test_first}..{w.window.test_last}",
                str(w.trials),
                setting,
                _cell(w.in_sample(target)),
                _cell(w.out_of_sample(target)),
                _cell(w.efficiency_pct, ".1f"),
                _cell(stats.get("deflated_sharpe_ratio_pct"), ".1f"),
                _cell(stats.get("pbo_pct"), ".1f"),
            ]
        )
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    return ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in [head] + rows]


def run(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    if args.start is not None:
        raise SettingError("--start is not for a walk-forward: the windows set each run's start (see --history-days)")
    # The search each window runs, checked as a sweep's; its first target alone, for a walk-forward
    # refuses several below in its own words.
    spec = dataclasses.replace(spec_from_args(args), targets=(args.target,), out=args.out, journal=None)
    checked = check_spec(spec)
    if args.journal is not None and args.journal.resolve() == args.out.resolve():
        args.journal = None  # the default place, whose journals the output folder's record takes by name
    if args.journal is not None and args.out.resolve() in args.journal.resolve().parents:
        # The folder's record accounts for the command's own files only: the next run would refuse it.
        raise SettingError(
            f"--journal {args.journal} is inside the output folder {args.out}; give a --journal folder "
            "outside it, or none to keep the journals in the output folder"
        )
    strategy_class = checked.strategy_class
    dims = list(checked.dims)
    config = spec.run_config()
    search = checked.options
    if args.more_targets:
        raise SettingError("--target once: a walk-forward trades one best setting a window, chosen by one target")
    check_size(search.total, spec.max_trials, "each window's search has")  # the sweep's rule, for each window
    options = WalkForwardOptions(args.train, args.test, args.anchored)
    data_path = spec.data.file()
    # The data is read as for a sweep: the driver's copy and the one a spawned worker loads alike.
    data_format = spec.data.data_format
    loader = spec.data.loader()
    data = spec.data.load()
    if data.ignored_columns:
        err.write(f"{NAME}: note: ignored columns {names_note(data.ignored_columns)} of {data.source}\n")
    for note in data.notes:
        err.write(f"{NAME}: note: {note}\n")
    windows, _ = windows_of(data, config, options)  # no window that fits: one line before anything is written
    if args.scheduler is not None:
        probe(args.scheduler)
    # The journals live in the output folder unless --journal puts them elsewhere; there the
    # ownership record takes them by name, as a sweep's journal.
    journals = args.journal if args.journal is not None else args.out
    live = journal_files(windows) if args.journal is None else ()
    # The output folder and the journals are checked before either is written to, as a sweep's: a
    # refusal leaves every file as it was.
    ownership.check_claim(args.out, args.out, OUT_KIND, live=live)
    if args.journal is not None and args.journal.exists() and not args.journal.is_dir():
        raise BacktestError(f"the journal folder {args.journal} is a file; give another --journal")
    for window in windows:
        check_journal_file(journals / journal_name(window))
    ownership.claim(args.out, args.out, OUT_KIND, live=live)
    if args.journal is not None:
        try:
            args.journal.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            raise BacktestError(f"cannot make the journal folder {args.journal}: {exc.strerror or exc}") from None

    def warn(text: str) -> None:
        err.write(text + "\n")
        err.flush()

    runner: DaskRunner | LocalRunner
    if args.scheduler is not None:
        runner = DaskRunner(None, data, args.scheduler, warn=warn)
    else:
        workers = spec.runner.workers or available_cores()
        runner = LocalRunner(None, data, data_path, workers, loader, warn=warn, size_hint=8)
    bar: dict[str, SweepProgress | None] = {"progress": None}

    def on_window(window: Window, count: int) -> None:
        if bar["progress"] is not None:
            bar["progress"].finish()
        if args.no_progress:
            return
        progress = SweepProgress(args.target, stream=err)
        progress.label = f"window {window.number + 1}/{count}"
        progress.last = (0, search.total)
        bar["progress"] = progress

    def on_outcome(outcome: TrialOutcome, new: bool) -> None:
        progress = bar["progress"]
        if progress is None:
            return
        value = ranking.target_value(outcome, args.target)
        if value is not None and (progress.best is None or value > progress.best):
            progress.best = value
        progress(progress.last[0] + 1, progress.last[1])

    try:
        wf = walk_forward(
            args.strategy,
            data,
            data_path,
            config,
            search,
            options,
            journals,
            runner,
            on_window,
            on_outcome,
            data_format=data_format,
        )
    except BaseException:
        if bar["progress"] is not None:
            bar["progress"].stop()  # where the window's trials got to, not full
        # Interrupted or failed: the running trials are stopped, not waited for (one may never return).
        runner.close(kill=True)
        raise
    if bar["progress"] is not None:
        bar["progress"].finish()
    runner.close()

    label = spec.data.label()
    heading = (
        f"{strategy_class.__name__} on {label}: walk-forward, {len(wf.windows)} "
        f"{'anchored' if options.anchored else 'rolling'} window(s) of {options.train_days} training and "
        f"{options.test_days} test days, {'grid' if search.method == 'grid' else 'TPE'} over "
        f"{', '.join(d.name for d in dims)}, target {args.target}"
    )
    folder = args.out
    files: dict[str, Path] = {}
    try:
        with ownership.Rewriting(
            folder, OUT_KIND, OUTPUT_FILES, live=live, shown_as=args.out, kept=", the trials are in the journals"
        ):
            _write_files(files, folder, wf, dims, args, label, heading)
    except OSError as exc:
        raise output_error(exc, folder) from None
    _print(out, wf, dims, args, heading, files, journals)
    return verdict(wf, err)


def verdict(wf: WalkForwardResult, err: TextIO) -> int:
    """The exit status of a finished walk-forward, with a line on failed and idle trials, as a sweep's.

    Every trial of every window failed: 3. Some failed, or sent no order: a warning, and 0.
    """
    trials = sum(w.trials for w in wf.windows)
    failed = sum(w.failed for w in wf.windows)
    first = next((w.first_error for w in wf.windows if w.first_error is not None), None)
    if trials and failed == trials:
        err.write(f"{NAME}: error: every trial failed ({failed} of {trials}); the first: {first}\n")
        return EXIT_EVERY_TRIAL_FAILED
    if failed:
        err.write(f"{NAME}: warning: {failed} of {trials} trials failed; the first: {first}\n")
    idle = sum(w.idle for w in wf.windows)
    if idle:
        err.write(
            f"{NAME}: warning: {idle} of {trials} trials sent no order, so their figures are those of doing nothing\n"
        )
    return 0


def _write_files(
    files: dict[str, Path],
    folder: Path,
    wf: WalkForwardResult,
    dims: Sequence[Dimension],
    args: argparse.Namespace,
    label: str,
    heading: str,
) -> None:
    """Writes the output files into ``folder``, each one's path into ``files`` by its label."""
    files["windows"] = write_windows(folder / "windows.csv", wf, dims, args.target)
    files["summary"] = write_summary_record(folder / "walkforward.json", wf, args.target)
    if wf.stitched is not None:
        files["trade list"] = result_files.write_trades(wf.stitched, folder / "trades.csv")
        files["daily table"] = result_files.write_daily(wf.stitched, folder / "daily.csv")
        files["oos summary"] = result_files.write_summary(wf.stitched, folder / "summary.json")
        files["oos report"] = html_report.write_report(
            wf.stitched, folder / "oos-report.html", strategy=args.strategy, data=f"{label}, out of sample"
        )
    files["report"] = page.write_page(folder / "report.html", wf, dims, args.target, heading)


def _print(
    out: TextIO,
    wf: WalkForwardResult,
    dims: Sequence[Dimension],
    args: argparse.Namespace,
    heading: str,
    files: dict[str, Path],
    journals: Path,
) -> None:
    ran = sum(w.ran for w in wf.windows)
    trials = sum(w.trials for w in wf.windows)
    out.write(f"{heading}\n{trials} trial(s), {ran} run now, {trials - ran} from the journals\n")
    for line in window_lines(wf, dims, args.target):
        out.write(line + "\n")
    if wf.left_out_days:
        out.write(f"the last {wf.left_out_days} trading day(s) fill no test window and are left out\n")
    if wf.stitched is None:
        out.write(f"no window had a trial with a {args.target}: nothing traded out of sample\n")
    else:
        stitched = wf.stitched.summary
        out.write(f"out of sample, stitched ({stitched.total_days} trading days):\n")
        for line in stitched.lines():
            out.write("  " + line + "\n")
        efficiency = "n/a" if wf.efficiency_pct is None else f"{wf.efficiency_pct:.1f} %"
        in_sample = wf.in_sample_annual_return
        out.write(
            f"walk-forward efficiency {efficiency}: out-of-sample annual return "
            f"{getattr(stitched, ANNUAL_RETURN):.2f} % over the mean in-sample "
            f"{'n/a' if in_sample is None else f'{in_sample:.2f}'} %"
            + (" (not above 0: no efficiency)" if wf.efficiency_pct is None and in_sample is not None else "")
            + "\n"
        )
    for label_, path in files.items():
        out.write(f"{label_ + ':':<13} {path}\n")
    out.write(f"{'journals:':<13} {journals}\n")
