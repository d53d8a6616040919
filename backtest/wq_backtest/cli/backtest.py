"""wq-backtest [run]: one backtest of a strategy on tick or minute-bar data, without the real engine.

    wq-backtest [--data FILE] [--strategy MODULE:CLASS] [--set NAME=VALUE]... [--setting FILE.json]
                [--symbol SYM.EXCHANGE] [--pricetick P] [--size N] [--capital C] [--rate R] [--slippage S]
                [--fill quote|last] [--start DATETIME | --history-days N] [--out DIR]
    wq-backtest sweep ...      (parameter sweeps: wq-backtest sweep --help)
    wq-backtest walkforward ...  (walk-forward analysis: wq-backtest walkforward --help)

Without --data it runs on the embedded six-day tick set (the quick set; sweeps
and walk-forward analyses default to the long 63-day set instead). Prints the summary
and where the chart, the report, the trade list and the daily table went; on bad input it prints one line
"wq-backtest: error: ..." and exits with status 2; when the strategy raises
during the run, one line naming the callback, the event time and the
exception, exit status 3, and the traceback in OUT.failed/log.txt. The output
folder is replaced only by a run that succeeded.
"""

import argparse
import traceback
from collections.abc import Sequence
from pathlib import Path
from typing import Any, TextIO

from .. import watch
from ..errors import StrategyError, display_path, names_note, one_line, output_error
from ..output.output_folder import StagedOutput
from ..output.progress import ProgressBar
from ..results.record import BacktestResult, run_backtest
from ..run.settings import build_setting
from ..run.strategy_loader import load_strategy_class
from .help_text import add_version_option, run_epilog, wants_help
from .options import (
    PROG,
    HelpFormatter,
    add_data_options,
    add_output_options,
    add_run_options,
    add_strategy_options,
    config_from_args,
    label_of_args,
    load_data_from_args,
)


def add_parser(
    commands: "argparse._SubParsersAction[Any]", argv: Sequence[str] | None = None
) -> argparse.ArgumentParser:
    """The run command's parser, named as the program itself since it is the default command; ``argv``
    is looked at only for --help (whose text names the strategy's parameters)."""
    p = commands.add_parser(
        "run",
        prog=PROG,
        help="one backtest (the default command)",
        description=__doc__.split("\n")[0],
        epilog=run_epilog(argv) if wants_help(argv) else None,
        formatter_class=HelpFormatter,
    )
    add_version_option(p)
    add_data_options(
        p,
        data_help="tick CSV (datetime,last_price,volume[,bid_price_1,ask_price_1]) or minute-bar CSV "
        "(datetime,open,high,low,close,volume), optionally .gz, or a .parquet file with the same "
        "columns; default: the embedded quick data set (six trading days; sweep and walkforward default to the "
        "long 63-day set)",
    )
    add_strategy_options(
        p,
        set_help="strategy parameter (repeatable); VALUE is read as int, float or text",
        setting_help="strategy parameters as a JSON object; --set overrides it",
    )
    add_run_options(p)
    outputs = add_output_options(p, "backtest-out")
    outputs.add_argument("--no-chart", action="store_true", help="skip the chart")
    outputs.add_argument("--no-report", action="store_true", help="skip the interactive report (report.html)")
    p.set_defaults(command=run)
    return p


def write_outputs(result: BacktestResult, folder: Path, args: argparse.Namespace) -> dict[str, str]:
    """Writes every output file of one run into ``folder``; returns label -> file name, in print order."""
    from ..output import result_files
    from ..output.pages import chart
    from ..output.pages import report as html_report

    written = {}
    report_name = None
    if not args.no_report:
        # The page before the chart: drawing leaves the plotting library's modules and caches in
        # memory, and the page's packing, the largest of the outputs, would come on top of them.
        report_name = html_report.write_report(
            result, folder / "report.html", strategy=args.strategy, data=label_of_args(args)
        ).name
    if not args.no_chart:
        written["chart"] = chart.write_chart(result, folder / "equity.png", strategy=args.strategy).name
    if report_name is not None:
        written["report"] = report_name
    written["trade list"] = result_files.write_trades(result, folder / "trades.csv").name
    written["round trips"] = result_files.write_round_trips(result, folder / "round_trips.csv").name
    written["daily table"] = result_files.write_daily(result, folder / "daily.csv").name
    written["summary"] = result_files.write_summary(result, folder / "summary.json").name
    written["log"] = result_files.write_log(result, folder / "log.txt").name
    written["variables"] = result_files.write_variables(result, folder / "variables.csv").name
    return written


def run(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    strategy_class = load_strategy_class(args.strategy)
    setting = build_setting(strategy_class, args.setting, args.assignments)
    config = config_from_args(args)
    data = load_data_from_args(args)
    if data.ignored_columns:
        err.write(f"{PROG}: note: ignored columns {names_note(data.ignored_columns)} of {data.source}\n")
    for note in data.notes:
        err.write(f"{PROG}: note: {note}\n")

    # Everything goes into a new folder that takes the place of --out only once the run succeeded.
    with StagedOutput(args.out) as stage:
        progress = None if args.no_progress else ProgressBar(stream=err)
        try:
            result = run_backtest(strategy_class, setting, data, config, progress)
        except BaseException as exc:
            if progress is not None:
                progress.stop()  # at the tick it got to
            if isinstance(exc, StrategyError):
                exc.log_file = _failure_log(stage, exc)  # type: ignore[attr-defined]  # read by failed()
            raise
        if progress is not None:
            progress.finish()
        try:
            written = write_outputs(result, stage.folder, args)
        except OSError as exc:  # a full disk, a file size limit: the staged folder goes, --out stays as it was
            raise output_error(exc, args.out, f"; {display_path(args.out)} is as it was") from None
        stage.commit()
    watch.note("the printing of the summary", strategy=False, written=True)

    source = label_of_args(args)
    out.write(f"{strategy_class.__name__} on {source} ({data.kind} data), parameters {result.parameters}\n")
    for line in result.summary.lines():
        out.write(line + "\n")
    if not result.started:
        out.write("the strategy did not start; its reason is in the log\n")
    for text in result.warnings.values():
        err.write(f"{PROG}: warning: {text}\n")
    for label, name in written.items():
        out.write(f"{label + ':':<12} {args.out / name}\n")
    return 0


def failed(exc: StrategyError, args: argparse.Namespace) -> str:
    """The one line that reports a strategy that raised during the run."""
    log = getattr(exc, "log_file", None)
    where = f"traceback in {log}; " if log is not None else ""
    return one_line(f"the strategy failed in {exc} ({where}{args.out} is as it was)")


def _failure_log(stage: StagedOutput, exc: StrategyError) -> Path | None:
    """Writes the traceback of a failed run into OUT.failed/log.txt; returns that file's path."""
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    try:
        (stage.folder / "log.txt").write_text(
            f"the run stopped: the strategy raised in {exc}\n\n{text}", encoding="utf-8", errors="backslashreplace"
        )
        return stage.keep_as(f"{stage.target.name}.failed") / "log.txt"
    except OSError:
        return None
