"""wq-backtest: backtest a strategy on tick or minute-bar data without the real engine.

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
import sys
import traceback
from datetime import datetime
from pathlib import Path

from .config import BacktestConfig
from .default_data import DEFAULT_FILE
from .engine import run_backtest
from .errors import BacktestError, StrategyError
from .loader import load_market_data
from .output_folder import StagedOutput
from .progress import ProgressBar
from .settings import build_setting
from .strategy_loader import DEFAULT_STRATEGY, load_strategy_class

PROG = "wq-backtest"
_DEFAULTS = BacktestConfig()


class _UsageError(Exception):
    pass


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows a default only where there is one to show (not None, not an empty list)."""

    def _get_help_string(self, action):
        if action.default is None or action.default == [] or action.default is False:
            return action.help
        return super()._get_help_string(action)


class _Parser(argparse.ArgumentParser):
    # argparse would print the usage and then exit; the user gets one line instead.
    def error(self, message):
        raise _UsageError(message)


def _start_time(text):
    try:
        return datetime.fromisoformat(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a date or date and time (YYYY-MM-DD[ HH:MM[:SS]])") from None


def add_run_options(p: argparse.ArgumentParser) -> None:
    """The contract, cost, fill-rule and test-period options, shared by every command that runs backtests."""
    p.add_argument("--symbol", default=_DEFAULTS.vt_symbol, metavar="SYM.EXCHANGE", help="instrument (vt_symbol)")
    p.add_argument("--pricetick", type=float, default=_DEFAULTS.pricetick, help="price tick")
    p.add_argument("--size", type=float, default=_DEFAULTS.size, help="contract multiplier")
    p.add_argument("--capital", type=float, default=_DEFAULTS.capital, help="starting capital")
    p.add_argument("--rate", type=float, default=_DEFAULTS.rate, help="commission, fraction of turnover")
    p.add_argument("--slippage", type=float, default=_DEFAULTS.slippage, help="price units lost per fill")
    p.add_argument(
        "--fill",
        choices=("quote", "last"),
        default=None,
        help="fill rule: quote (a buy fills at the ask once the ask reaches its limit, a sell at the "
        "bid; ticks without a quote by the last price) or last (the last price); "
        "default: quote when the data has quotes",
    )
    period = p.add_mutually_exclusive_group()
    period.add_argument(
        "--start",
        type=_start_time,
        metavar="DATETIME",
        help="start of the test period (default: the beginning of trading day history-days + 1)",
    )
    period.add_argument(
        "--history-days",
        type=int,
        default=_DEFAULTS.history_days,
        metavar="N",
        help="trading days at the start of the data kept as history for load_bar",
    )
    p.add_argument("--name", default=_DEFAULTS.strategy_name, help="strategy name given to the strategy")


def config_from_args(args) -> BacktestConfig:
    """The BacktestConfig of options added by add_run_options."""
    return BacktestConfig(
        vt_symbol=args.symbol,
        pricetick=args.pricetick,
        size=args.size,
        capital=args.capital,
        rate=args.rate,
        slippage=args.slippage,
        start=args.start,
        history_days=args.history_days,
        strategy_name=args.name,
        fill=args.fill or "auto",
    )


def add_data_options(p: argparse.ArgumentParser) -> None:
    """Where parsed CSV files are kept as columns, for every command that loads market data."""
    p.add_argument(
        "--cache-dir",
        type=Path,
        default=None,
        metavar="DIR",
        help="folder of the columnar copies of CSV files read (default: the user's cache directory, "
        "or $WQ_BACKTEST_CACHE_DIR)",
    )
    p.add_argument("--no-cache", action="store_true", help="parse the CSV file without reading or keeping a copy")


def load_data_from_args(args):
    """The market data of --data (or the embedded set), through the cache as --cache-dir/--no-cache say."""
    path = args.data if args.data is not None else DEFAULT_FILE
    return load_market_data(path, cache_dir=args.cache_dir, use_cache=not args.no_cache)


def data_label(args) -> str:
    """How the output names the data of --data: its path, or the embedded set."""
    return "embedded default data" if args.data is None else str(args.data)


def write_outputs(result, folder: Path, args) -> dict:
    """Writes every output file of one run into ``folder``; returns label -> file name, in print order."""
    from . import chart, html_report, report

    written = {}
    if not args.no_chart:
        written["chart"] = chart.write_chart(result, folder / "equity.png", strategy=args.strategy).name
    if not args.no_report:
        written["report"] = html_report.write_report(
            result, folder / "report.html", strategy=args.strategy, data=data_label(args)
        ).name
    written["trade list"] = report.write_trades(result, folder / "trades.csv").name
    written["daily table"] = report.write_daily(result, folder / "daily.csv").name
    written["summary"] = report.write_summary(result, folder / "summary.json").name
    written["log"] = report.write_log(result, folder / "log.txt").name
    return written


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description=__doc__.split("\n")[0], formatter_class=_HelpFormatter)
    p.add_argument(
        "--data",
        type=Path,
        metavar="FILE",
        help="tick CSV (datetime,last_price,volume[,bid_price_1,ask_price_1]) or minute-bar CSV "
        "(datetime,open,high,low,close,volume), optionally .gz, or a .parquet file with the same "
        "columns; default: the embedded data set",
    )
    add_data_options(p)
    p.add_argument("--strategy", default=DEFAULT_STRATEGY, metavar="MODULE:CLASS", help="strategy class")
    p.add_argument(
        "--set",
        dest="assignments",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="strategy parameter (repeatable); VALUE is read as int, float or text",
    )
    p.add_argument(
        "--setting", type=Path, metavar="FILE.json", help="strategy parameters as a JSON object; --set overrides it"
    )
    add_run_options(p)
    p.add_argument("--out", type=Path, default=Path("backtest-out"), metavar="DIR", help="output folder")
    p.add_argument("--no-chart", action="store_true", help="skip the chart")
    p.add_argument("--no-report", action="store_true", help="skip the interactive report (report.html)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    return p


def run(args, out=None, err=None) -> int:
    out = out if out is not None else sys.stdout
    err = err if err is not None else sys.stderr
    strategy_class = load_strategy_class(args.strategy)
    setting = build_setting(strategy_class, args.setting, args.assignments)
    config = config_from_args(args)
    data = load_data_from_args(args)
    if data.ignored_columns:
        err.write(f"{PROG}: note: ignored columns {', '.join(data.ignored_columns)} of {data.source}\n")

    # Everything goes into a new folder that takes the place of --out only once the run succeeded.
    with StagedOutput(args.out) as stage:
        progress = None if args.no_progress else ProgressBar(stream=err)
        try:
            result = run_backtest(strategy_class, setting, data, config, progress)
        except StrategyError as exc:
            exc.log_file = _failure_log(stage, exc)
            raise
        finally:
            if progress is not None:
                progress.finish()
        try:
            written = write_outputs(result, stage.folder, args)
        except OSError as exc:
            raise BacktestError(f"cannot write the output ({exc.strerror or exc}); {args.out} is as it was") from None
        stage.commit()

    source = data_label(args)
    out.write(f"{strategy_class.__name__} on {source} ({data.kind} data), parameters {result.parameters}\n")
    for line in result.summary.lines():
        out.write(line + "\n")
    if not result.started:
        out.write("the strategy did not start; its reason is in the log\n")
    for label, name in written.items():
        out.write(f"{label + ':':<12} {args.out / name}\n")
    return 0


def _failure_log(stage, exc):
    """Writes the traceback of a failed run into OUT.failed/log.txt; returns that file's path."""
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    try:
        (stage.folder / "log.txt").write_text(
            f"the run stopped: the strategy raised in {exc}\n\n{text}", encoding="utf-8"
        )
        return stage.keep_as(f"{stage.target.name}.failed") / "log.txt"
    except OSError:
        return None


def _one_line(exc) -> str:
    return " ".join(str(exc).split())


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["sweep"]:
        from .sweep.command import main as sweep_main

        return sweep_main(argv[1:])
    if argv[:1] == ["walkforward"]:
        from .research.command import main as walkforward_main

        return walkforward_main(argv[1:])
    args = None
    try:
        args = build_parser().parse_args(argv)
        return run(args)
    except (_UsageError, BacktestError) as exc:
        sys.stderr.write(f"{PROG}: error: {' '.join(str(exc).split(chr(10)))}\n")
        return 2
    except StrategyError as exc:
        log = getattr(exc, "log_file", None)
        where = f"traceback in {log}; " if log is not None else ""
        sys.stderr.write(f"{PROG}: error: the strategy failed in {_one_line(exc)} ({where}{args.out} is as it was)\n")
        return 3
    except KeyboardInterrupt:
        sys.stderr.write(f"\n{PROG}: interrupted\n")
        return 130


if __name__ == "__main__":
    sys.exit(main())
