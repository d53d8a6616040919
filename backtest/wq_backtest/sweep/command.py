"""One parameter sweep: its options checked, its journal open, its trials run, ranked and written out.

The command line (wq-backtest sweep) parses the options into a SweepOptions and hands it here.
"""

import dataclasses
import functools
import json
import os
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import TextIO

from ..data.default_data import DEFAULT_FILE, data_label
from ..data.loader import load_market_data
from ..data.market_data import first_index_at, trading_days
from ..errors import BacktestError, SettingError
from ..output import ownership
from ..output.progress import SweepProgress
from ..run.config import BacktestConfig
from ..run.period import period_start_index
from ..run.settings import build_setting
from ..run.strategy_loader import DEFAULT_STRATEGY, load_strategy_class
from . import outputs
from .journal import Journal, file_fingerprint
from .records import Phase, TrialOutcome
from .runners import DaskRunner, LocalRunner, probe
from .search import TPE_BATCH, TPE_SEED, grid_settings, tpe_batch
from .space import build_space, canonical, grid_size, trial_key
from .trial import Task, TrialPlan

NAME = "wq-backtest sweep"  # how messages name the command
DEFAULT_TARGET = "sharpe_ratio"
DEFAULT_TPE_TRIALS = 50
HOLDOUT_TOP = 10
OUT_KIND = "sweep"
OUTPUT_FILES = ("results.csv", "best.json", "heatmap.png", "report.html")
# The default journal and SQLite's files beside it: they change with every trial, and prove
# themselves by the journal's application id rather than by a hash.
JOURNAL_FILES = ("journal.sqlite", "journal.sqlite-wal", "journal.sqlite-shm", "journal.sqlite-journal")


@dataclass(frozen=True)
class SweepOptions:
    """What one sweep is asked to do; the command line's options, read."""

    config: BacktestConfig  # contract, costs, fill rule and test period of every trial
    data: Path | None = None  # the data file; None: the embedded set
    cache_dir: Path | None = None  # where CSV files are kept as columns (None: the user's cache)
    use_cache: bool = True
    strategy: str = DEFAULT_STRATEGY
    setting: Path | None = None  # JSON file of fixed parameters
    assignments: list[str] = field(default_factory=list)  # NAME=VALUE fixed parameters
    vary: list[str] = field(default_factory=list)  # NAME=SPEC; none: DEFAULT_VARY
    search: str = "grid"  # "grid" or "tpe"
    trials: int | None = None  # trials of a tpe search
    target: str = DEFAULT_TARGET  # the summary figure to maximise
    workers: int | None = None  # local worker processes; None: the cores
    scheduler: str | None = None  # tcp://HOST:PORT of a Dask scheduler
    journal: Path | None = None  # None: OUT/journal.sqlite
    holdout: float | None = None  # fraction of the test period kept out of the search
    out: Path = Path("sweep-out")
    show_progress: bool = True


def _cores() -> int:
    """The cores this process may run on (fewer than the machine's under a CPU affinity mask)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:
        return os.cpu_count() or 1


def summary_figures():
    """Names of the numeric figures of summary.json, in order (what --target may name)."""
    import typing

    from ..results.statistics import Summary

    hints = typing.get_type_hints(Summary)
    numeric = []
    for f in dataclasses.fields(Summary):
        kind = hints.get(f.name)
        if kind in (str, bool):
            continue
        numeric.append(f.name)
    return numeric, [f.name for f in dataclasses.fields(Summary)]


def _check_target(target):
    numeric, every = summary_figures()
    if target in numeric:
        return
    if target in every:
        raise SettingError(f"--target {target}: that figure is not a number to maximise")
    raise SettingError(f"--target {target}: no such figure in summary.json (figures: {', '.join(numeric)})")


def _split_moment(data, config, fraction):
    """The first moment of the holdout part: the last ``fraction`` of the test period, by time.

    When the test period spans several trading days the split moves to the
    start of the trading day it falls in, so that both parts hold whole days.
    """
    times = data.ticks.times[period_start_index(data.ticks, config.start, config.history_days) :]
    first, last = times[0], times[-1]
    raw = first + (last - first) * (1 - fraction)
    days = trading_days(times)
    moment = raw
    if len(days) >= 2:
        day = raw.astype("M8[D]")
        if day > days[0]:
            moment = times[first_index_at(times, day)]
    at = first_index_at(times, moment)
    if at <= 0 or at >= len(times):
        raise SettingError(f"--holdout {fraction}: leaves no ticks for the search or for the holdout")
    return times[at].astype("M8[us]").astype(datetime)


def _options_record(args: SweepOptions, config, fixed, dims, split):
    """The options that hold for every trial, as the journal records them."""
    record = {
        "strategy": args.strategy,
        "config": {
            k: (v if v is None or isinstance(v, (int, float, str)) else str(v))
            for k, v in dataclasses.asdict(config).items()
        },
        "fixed": fixed,
        "vary": [[d.name, d.spec()] for d in dims],
        "search": args.search,
        "holdout": args.holdout,
        "split": None if split is None else split.isoformat(sep=" "),
    }
    if args.search == "tpe":
        record["tpe_seed"] = TPE_SEED
        record["tpe_batch"] = TPE_BATCH
        record["target"] = args.target
    return record


class Sweep:
    """One sweep command: its options checked, its journal open, its trials run and written out."""

    def __init__(self, options: SweepOptions, out: TextIO, err: TextIO) -> None:
        """Checks the options, loads the data and opens the journal; raises BacktestError on what cannot run."""
        args = self.options = options
        self.out = out
        self.err = err
        self.progress = None
        self.ran = 0
        if args.search == "grid" and args.trials is not None:
            raise SettingError("--trials is for --search tpe; a grid runs every combination")
        if args.scheduler is not None and args.workers is not None:
            raise SettingError("--workers is for local runs; with --scheduler the cluster's workers run the trials")
        _check_target(args.target)
        self.strategy_class = load_strategy_class(args.strategy)
        self.fixed = build_setting(self.strategy_class, args.setting, args.assignments)
        self.dims = build_space(args.vary, self.strategy_class, self.fixed)
        self.config = args.config
        self.data_path = args.data if args.data is not None else DEFAULT_FILE
        self.data = load_market_data(self.data_path, cache_dir=args.cache_dir, use_cache=args.use_cache)
        if self.data.ignored_columns:
            err.write(f"{NAME}: note: ignored columns {', '.join(self.data.ignored_columns)} of {self.data.source}\n")
        self.split = None if args.holdout is None else _split_moment(self.data, self.config, args.holdout)
        if args.holdout is None:  # a test period that cannot be: one line now
            period_start_index(self.data.ticks, self.config.start, self.config.history_days)
        self.plan = TrialPlan(args.strategy, self.config, self.split)
        if args.scheduler is not None:
            probe(args.scheduler)  # an address nobody answers at: one line, before the output folder exists
        self.total = grid_size(self.dims)
        if args.search == "tpe":
            self.total = min(args.trials or DEFAULT_TPE_TRIALS, self.total)
        ownership.claim(args.out, args.out, OUT_KIND, live=JOURNAL_FILES)
        self.journal = Journal(args.journal if args.journal is not None else args.out / "journal.sqlite")
        try:
            self.journal.check_fingerprint(
                file_fingerprint(self.data_path), _options_record(args, self.config, self.fixed, self.dims, self.split)
            )
        except BaseException:
            self.journal.close()
            raise

    def full_setting(self, varied):
        return {**self.fixed, **varied}

    def _runner(self):
        if self.options.scheduler:
            return DaskRunner(self.plan, self.data, self.options.scheduler, warn=self._warn)
        workers = self.options.workers or _cores()
        loader = functools.partial(load_market_data, cache_dir=self.options.cache_dir, use_cache=self.options.use_cache)
        return LocalRunner(
            self.plan,
            self.data,
            self.data_path,
            workers,
            loader,
            warn=self._warn,
            size_hint=max(
                TPE_BATCH if self.options.search == "tpe" else 1, HOLDOUT_TOP if self.split is not None else 1
            ),
        )

    def _warn(self, text) -> None:
        if self.progress is not None and self.progress.shown:
            self.err.write("\n")
        self.err.write(text + "\n")
        self.err.flush()

    # ---- running ------------------------------------------------------------

    def _tasks(self, planned, phase):
        done = self.journal.done_keys(phase)
        tasks = []
        for number, varied in planned:
            setting = self.full_setting(varied)
            key = trial_key(setting)
            if key not in done:
                tasks.append(Task(number, key, setting, phase))
        return tasks

    def _run(self, runner, tasks, progress, varied_of) -> None:
        def on_done(outcome: TrialOutcome) -> None:
            search = outcome.phase is Phase.SEARCH
            if self.journal.record(outcome, varied_of[outcome.key]) and search:
                self.ran += 1
            if progress is not None:
                value = outputs.target_value(outcome, self.options.target) if search else None
                if value is not None and (progress.best is None or value > progress.best):
                    progress.best = value
                progress(progress.last[0] + 1, progress.last[1])

        if tasks:
            runner.run(tasks, on_done)

    def _search_rows(self):
        results = self.journal.results(Phase.SEARCH)
        rows = []
        for _number, varied in self.journal.planned():
            row = results.get(trial_key(self.full_setting(varied)))
            if row is not None:
                rows.append(row)
        return rows

    def _progress(self, label, done, total, best=None):
        if not self.options.show_progress:
            return None
        bar = SweepProgress(self.options.target, already=done, stream=self.err)
        bar.label = label
        bar.best = best
        bar.last = (done, total)
        return bar

    def run(self):
        runner = self._runner()
        try:
            return self._run_all(runner)
        finally:
            runner.close()

    def _run_all(self, runner):
        self.progress = None
        if self.options.search == "grid":
            self.journal.plan(grid_settings(self.dims))
        varied_of = {}
        done_before = len(self._search_rows())
        best = max(
            (v for v in (outputs.target_value(r, self.options.target) for r in self._search_rows()) if v is not None),
            default=None,
        )
        self.progress = self._progress("sweep", done_before, self.total, best)
        try:
            while True:
                planned = self.journal.planned()
                for _, varied in planned:
                    varied_of[trial_key(self.full_setting(varied))] = varied
                tasks = self._tasks(planned, Phase.SEARCH)
                if tasks:
                    self._run(runner, tasks, self.progress, varied_of)
                    continue
                if self.options.search == "grid":
                    break
                rows = self._search_rows()
                if len(rows) >= self.total:
                    break
                finished = [(r.setting, outputs.target_value(r, self.options.target)) for r in rows]
                batch = tpe_batch(
                    self.dims, finished, [canonical(v) for _, v in planned], min(TPE_BATCH, self.total - len(rows))
                )
                if not batch:
                    self.total = len(rows)
                    break
                self.journal.plan(batch)
        finally:
            if self.progress is not None:
                self.progress.finish()

        ranked = outputs.rank(self._search_rows(), self.options.target)
        holdout = {}
        if self.split is not None:
            top = [r for r in ranked if r.done][:HOLDOUT_TOP]
            tasks = self._tasks([(r.number, r.setting) for r in top], Phase.HOLDOUT)
            done = len(top) - len(tasks)
            self.progress = self._progress("holdout", done, len(top))
            try:
                self._run(runner, tasks, self.progress, varied_of)
            finally:
                if self.progress is not None:
                    self.progress.finish()
            holdout = self.journal.results(Phase.HOLDOUT)
        return ranked, holdout

    # ---- output -------------------------------------------------------------

    def write(self, ranked, holdout):
        args = self.options
        folder = args.out
        try:
            with ownership.Rewriting(folder, OUT_KIND, OUTPUT_FILES, live=JOURNAL_FILES):
                files, best = self._write_files(folder, ranked, holdout)
        except OSError as exc:
            raise BacktestError(f"cannot write into {folder}: {exc.strerror or exc}") from None
        self._print(ranked, holdout, files, best)

    def _write_files(self, folder, ranked, holdout):
        args = self.options
        columns, values = outputs.table(ranked, self.dims, holdout if self.split is not None else None)
        files = {"results": outputs.write_results(folder / "results.csv", columns, values)}
        best = next((r for r in ranked if outputs.target_value(r, args.target) is not None), None)
        if best is not None:
            files["best setting"] = outputs.write_best(folder / "best.json", self.full_setting(best.setting))
        files["heatmap"] = outputs.write_heatmap(folder / "heatmap.png", ranked, self.dims, args.target)
        files["report"] = outputs.write_report(
            folder / "report.html",
            ranked,
            self.dims,
            args.target,
            holdout if self.split is not None else None,
            self._heading(),
            self._notes(ranked),
        )
        return files, best

    def _print(self, ranked, holdout, files, best) -> None:
        args, out = self.options, self.out
        failed = sum(1 for r in ranked if not r.done)
        out.write(
            f"{self._heading()}: {len(ranked)} trial(s), {self.ran} run now, "
            f"{len(ranked) - self.ran} from the journal, {failed} failed\n"
        )
        if best is None:
            out.write(f"no trial has a {args.target}; nothing to call best\n")
        else:
            value = outputs.target_value(best, args.target)
            out.write(
                f"best {args.target} {value:.6g}: {json.dumps(self.full_setting(best.setting), ensure_ascii=False)}\n"
            )
        for line in self._top_lines(ranked, holdout):
            out.write(line + "\n")
        for label, path in files.items():
            out.write(f"{label + ':':<14}{path}\n")
        out.write(f"{'journal:':<14}{self.journal.path}\n")

    def _heading(self) -> str:
        source = data_label(self.options.data)
        how = "grid" if self.options.search == "grid" else "TPE"
        return (
            f"{self.strategy_class.__name__} on {source}: {how} over "
            f"{', '.join(d.name for d in self.dims)}, target {self.options.target}"
        )

    def _notes(self, ranked):
        notes = [
            f"Fixed setting: {json.dumps(self.fixed, ensure_ascii=False)}; "
            f"options: {json.dumps(_options_record(self.options, self.config, self.fixed, self.dims, self.split)['config'])}"
        ]
        if self.split is not None:
            notes.append(
                f"The search saw the ticks before {self.split}; the holdout figures of the "
                f"{HOLDOUT_TOP} best trials come from {self.split} to the end of the data."
            )
        return notes

    def _top_lines(self, ranked, holdout, count: int = 5):
        """The best trials as a small table; with a holdout, its figures beside the in-sample ones."""
        figures = [self.options.target]
        if self.split is not None and self.options.target != "total_net_pnl":
            figures.append("total_net_pnl")
        names = [d.name for d in self.dims]
        columns = list(figures)
        if self.split is not None:
            columns += [outputs.HOLDOUT_PREFIX + f for f in figures]
        widths = [max(10, len(n)) for n in names] + [max(12, len(c)) for c in columns]
        lines = ["  ".join(f"{c:>{w}}" for c, w in zip(names + columns, widths))]

        def text(row, figure):
            if row is None:
                return ""
            if not row.done:
                return row.state.value
            value = outputs.target_value(row, figure)
            return "n/a" if value is None else f"{value:.4g}"

        for row in ranked[:count]:
            cells = [str(row.setting.get(n)) for n in names] + [text(row, f) for f in figures]
            if self.split is not None:
                cells += [text(holdout.get(row.key), f) for f in figures]
            lines.append("  ".join(f"{c:>{w}}" for c, w in zip(cells, widths)))
        return lines
