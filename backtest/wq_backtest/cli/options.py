"""The parts every wq-backtest command shares: the parser that reports a usage error in one line,
the help layout, and the option groups for the data, the contract, the costs, the fill rule and
the test period, with the functions that turn parsed options into a BacktestConfig and market data.
"""

import argparse
from datetime import datetime
from pathlib import Path

from ..data.adapter import format_from_options
from ..data.default_data import DEFAULT_FILE
from ..data.loader import load_market_data
from ..data.long_default import DAYS as LONG_DAYS
from ..data.long_default import default_long_file
from ..errors import BacktestError, display_path
from ..run.config import BacktestConfig

PROG = "wq-backtest"
_DEFAULTS = BacktestConfig()


class _UsageError(Exception):
    pass


class _HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """Shows a default only where there is one to show (not None, not an empty list); the epilog's
    lists and examples keep their lines."""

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
    p.add_argument(
        "--end",
        type=_start_time,
        metavar="DATETIME",
        help="end of the test period: the ticks before this moment are tested (a date alone is its midnight, "
        "so --end 2024-03-08 stops before 8 March); default: the end of the data",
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
        end=args.end,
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
    add_format_options(p)


def add_format_options(p: argparse.ArgumentParser) -> None:
    """How a CSV file laid out otherwise is read (wq_backtest.data.adapter); the defaults are the loader's own."""
    p.add_argument(
        "--columns",
        metavar="OURS=THEIRS,...",
        help="the file's names for the loader's columns, e.g. datetime=Time,last_price=Price,volume=Size; "
        "date=COL,time=COL joins a date and a time column",
    )
    p.add_argument("--sep", metavar="CHAR", help="field separator (e.g. ';' or '\\t'; default ',')")
    p.add_argument(
        "--time-format",
        metavar="LAYOUT",
        help="how times are written: a strptime layout such as '%%m/%%d/%%Y %%H:%%M:%%S', or epoch-s, epoch-ms, "
        "epoch-us, epoch-ns (default: YYYY-MM-DD HH:MM[:SS[.fff]])",
    )
    p.add_argument(
        "--tz",
        metavar="ZONE",
        help="the exchange's time zone (e.g. Asia/Shanghai): times with an offset and epoch times are converted "
        "to its local time, which the backtester uses",
    )
    p.add_argument(
        "--data-tz", metavar="ZONE", help="the zone of the file's times when they carry none and are not the exchange's"
    )
    p.add_argument(
        "--volume",
        choices=("cumulative", "per-trade"),
        default=None,
        help="what a tick file's volume holds: the trading day's running total (default) or each trade's size",
    )
    p.add_argument(
        "--bar-time",
        choices=("start", "end"),
        default=None,
        help="which end of its minute a bar file's time stamps (default: start)",
    )


def data_format_from_args(args):
    """The DataFormat the --columns ... --bar-time options give."""
    return format_from_options(
        args.columns, args.sep, args.time_format, args.tz, args.data_tz, args.volume, args.bar_time
    )


def load_data_from_args(args):
    """The market data of --data (or the embedded set), through the cache as --cache-dir/--no-cache say."""
    path = args.data if args.data is not None else DEFAULT_FILE
    return load_market_data(
        path, cache_dir=args.cache_dir, use_cache=not args.no_cache, data_format=data_format_from_args(args)
    )


def data_label(args) -> str:
    """How the output names the data of --data: its path, or the embedded set."""
    return "embedded default data" if args.data is None else display_path(args.data)


# Sweeps and walk-forward analyses default to the long data set: the quick one tests three days,
# too few for their statistics to mean anything.
LONG_DATA_HELP = (
    "tick or minute-bar CSV (optionally .gz) or .parquet file, as for wq-backtest; default: the long "
    f"default data set ({LONG_DAYS} trading days, generated into the cache folder at first use)"
)


def long_data_path(args) -> Path:
    """--data, or the long default data set's file (made in the cache folder the first time)."""
    if args.data is not None:
        return args.data
    try:
        return default_long_file(args.cache_dir)
    except OSError as exc:
        raise BacktestError(f"cannot write the long default data set into the cache folder: {exc}") from None


def load_long_data_from_args(args):
    """The market data of --data or of the long default set, through the cache as --cache-dir/--no-cache say."""
    return load_market_data(
        long_data_path(args),
        cache_dir=args.cache_dir,
        use_cache=not args.no_cache,
        data_format=data_format_from_args(args),
    )


def long_data_label(args) -> str:
    """How the output names the data of --data: its path, or the long default set."""
    return f"the long default data ({LONG_DAYS} generated trading days)" if args.data is None else str(args.data)
