"""What every wq-backtest command shares: the parser that reports a usage error as one line, the
help layout, and the option groups (data, contract and costs, fills, test period, outputs), with
the functions that turn parsed options into a BacktestConfig and market data.
"""

import argparse
import functools
import os
import sys
from collections.abc import Callable, Sequence
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn

from ..data.adapter import DataFormat, format_from_options
from ..data.column_cache import parse_size
from ..data.default_data import DEFAULT_FILE, data_label
from ..data.loader import load_market_data
from ..data.long_default import DAYS as LONG_DAYS
from ..data.long_default import default_long_file
from ..data.market_data import MarketData
from ..errors import BacktestError, display_path
from ..run.config import BacktestConfig
from ..run.strategy_loader import DEFAULT_STRATEGY
from .streams import STDERR, STDOUT, guarded

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

PROG = "wq-backtest"
_DEFAULTS = BacktestConfig()


class UsageError(Exception):
    """Options argparse refuses; the command prints the message as its one error line."""


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """Shows a default only where there is one to show (not None, not an empty list); the epilog's
    lists and examples keep their lines."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        if action.default is None or action.default == [] or action.default is False:
            return action.help
        return super()._get_help_string(action)


class Parser(argparse.ArgumentParser):
    # argparse would print the usage and then exit; the user gets one line instead.
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)

    # A name or a value (a symbol, a strategy name, a parameter's value, a figure) goes into the strategy,
    # the pages, JSON and the journal as text: bytes that are not UTF-8 there (what a shell passes for
    # $'\xff') are a mistake, refused here. Files are Paths, not text: a file name may hold any bytes.
    def parse_known_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> tuple[argparse.Namespace, list[str]]:
        parsed, extras = super().parse_known_args(args, namespace)
        for action in self._actions:
            value = getattr(parsed, action.dest, None)
            for text in value if isinstance(value, list) else [value]:
                if isinstance(text, str) and not _is_utf8(text):
                    shown = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
                    self.error(f"argument {'/'.join(action.option_strings)}: '{shown}' is not UTF-8 text")
        return parsed, extras

    # argparse drops a failed write of --help or --version; the command's end reports it instead
    # (a closed pipe quietly, a full disk in one line).
    def _print_message(self, message: str, file: "SupportsWrite[str] | None" = None) -> None:
        if message:
            stream = file if file is not None else sys.stderr
            guarded(stream, STDOUT if stream is sys.stdout else STDERR).write(message)

    # --help and --version go to stdout even when it was closed at the start (sys.stdout None), where
    # argparse would turn to stderr: the write fails and says so.
    def print_help(self, file: "SupportsWrite[str] | None" = None) -> None:
        self._print_message(self.format_help(), file if file is not None else guarded(sys.stdout, STDOUT))

    def print_usage(self, file: "SupportsWrite[str] | None" = None) -> None:
        self._print_message(self.format_usage(), file if file is not None else guarded(sys.stdout, STDOUT))


def _is_utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _start_time(text: str) -> datetime:
    try:
        return datetime.fromisoformat(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a date or date and time (YYYY-MM-DD[ HH:MM[:SS]])") from None


def _cache_size(text: str) -> int:
    try:
        return parse_size(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


DATA_HELP = (
    "tick CSV (datetime,last_price,volume[,bid_price_1,ask_price_1]) or minute-bar CSV "
    "(datetime,open,high,low,close,volume), optionally .gz, or a .parquet file with the same "
    "columns; default: the embedded data set"
)


def add_data_options(p: argparse.ArgumentParser, data_help: str = DATA_HELP) -> None:
    """--data, and where parsed CSV files are kept as columns: for every command that loads market data."""
    g = p.add_argument_group("data")
    g.add_argument("--data", type=Path, metavar="FILE", help=data_help)
    g.add_argument(
        "--cache-dir",
        type=Path,
        default=None,
        metavar="DIR",
        help="folder of the columnar copies of CSV files read (default: the user's cache directory, "
        "or $WQ_BACKTEST_CACHE_DIR)",
    )
    g.add_argument("--no-cache", action="store_true", help="parse the CSV file without reading or keeping a copy")
    g.add_argument(
        "--cache-max-size",
        type=_cache_size,
        default=None,
        metavar="SIZE",
        help="most the cache folder's copies may take, as 500M, 5G (powers of 1024) or bytes; the least "
        "recently used go first, and 0 keeps none (default: $WQ_BACKTEST_CACHE_MAX_SIZE, else 5G)",
    )
    add_format_options(g)


def add_strategy_options(p: argparse.ArgumentParser, set_help: str, setting_help: str) -> None:
    """--strategy, --set and --setting: which strategy, with which fixed parameters."""
    g = p.add_argument_group("strategy")
    g.add_argument("--strategy", default=DEFAULT_STRATEGY, metavar="MODULE:CLASS", help="strategy class")
    g.add_argument("--set", dest="assignments", action="append", default=[], metavar="NAME=VALUE", help=set_help)
    g.add_argument("--setting", type=Path, metavar="FILE.json", help=setting_help)


def add_contract_options(p: argparse.ArgumentParser) -> None:
    """The instrument, its price tick and multiplier, the capital and the costs."""
    g = p.add_argument_group("contract and costs")
    g.add_argument("--symbol", default=_DEFAULTS.vt_symbol, metavar="SYM.EXCHANGE", help="instrument (vt_symbol)")
    g.add_argument("--pricetick", type=float, default=_DEFAULTS.pricetick, help="price tick")
    g.add_argument("--size", type=float, default=_DEFAULTS.size, help="contract multiplier")
    g.add_argument("--capital", type=float, default=_DEFAULTS.capital, help="starting capital")
    g.add_argument("--rate", type=float, default=_DEFAULTS.rate, help="commission, fraction of turnover")
    g.add_argument("--slippage", type=float, default=_DEFAULTS.slippage, help="price units lost per fill")
    g.add_argument("--name", default=_DEFAULTS.strategy_name, help="strategy name given to the strategy")


def add_fill_options(p: argparse.ArgumentParser) -> None:
    """The fill rule."""
    g = p.add_argument_group("fills")
    g.add_argument(
        "--fill",
        choices=("quote", "last"),
        default=None,
        help="fill rule: quote (a buy fills at the ask once the ask reaches its limit, a sell at the "
        "bid; ticks without a quote by the last price) or last (the last price); "
        "default: quote when the data has quotes",
    )


def add_period_options(p: argparse.ArgumentParser) -> None:
    """Where the test period starts: a moment, or after a number of trading days of history."""
    g = p.add_argument_group("test period")
    period = g.add_mutually_exclusive_group()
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
    g.add_argument(
        "--end",
        type=_start_time,
        metavar="DATETIME",
        help="end of the test period: the ticks before this moment are tested (a date alone is its midnight, "
        "so --end 2024-03-08 stops before 8 March); default: the end of the data",
    )


def add_run_options(p: argparse.ArgumentParser) -> None:
    """Contract and costs, fills and test period: every command that runs backtests takes them."""
    add_contract_options(p)
    add_fill_options(p)
    add_period_options(p)


def add_output_options(p: argparse.ArgumentParser, default_out: str) -> argparse._ArgumentGroup:
    """--out and --no-progress; returns the group, for a command's own output switches."""
    g = p.add_argument_group("outputs")
    g.add_argument("--out", type=Path, default=Path(default_out), metavar="DIR", help="output folder")
    g.add_argument("--no-progress", action="store_true", help="no progress bar")
    return g


def config_from_args(args: argparse.Namespace) -> BacktestConfig:
    """The BacktestConfig of the options of add_run_options."""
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


def data_path(args: argparse.Namespace) -> Path:
    """The file of --data, or the embedded set's."""
    return args.data if args.data is not None else DEFAULT_FILE


def add_format_options(p: argparse.ArgumentParser | argparse._ArgumentGroup) -> None:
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


def data_format_from_args(args: argparse.Namespace) -> DataFormat:
    """The DataFormat the --columns ... --bar-time options give."""
    return format_from_options(
        args.columns, args.sep, args.time_format, args.tz, args.data_tz, args.volume, args.bar_time
    )


def load_data_from_args(args: argparse.Namespace) -> MarketData:
    """The market data of --data (or the embedded set), through the cache as --cache-dir/--no-cache say."""
    return load_market_data(
        data_path(args),
        cache_dir=args.cache_dir,
        use_cache=not args.no_cache,
        data_format=data_format_from_args(args),
        cache_max_size=args.cache_max_size,
    )


def label_of_args(args: argparse.Namespace) -> str:
    """How the output names the data of --data: its path, or the embedded set."""
    return data_label(args.data)


# Sweeps and walk-forward analyses default to the long data set: the quick one tests three days,
# too few for their statistics to mean anything.
LONG_DATA_HELP = (
    "tick or minute-bar CSV (optionally .gz) or .parquet file, as for wq-backtest; default: the long "
    f"default data set ({LONG_DAYS} trading days, generated into the cache folder at first use)"
)


def add_long_data_options(p: argparse.ArgumentParser) -> None:
    """The data options of the commands that default to the long data set (sweep, walkforward)."""
    add_data_options(p, data_help=LONG_DATA_HELP)


def long_data_path(args: argparse.Namespace) -> Path:
    """--data, or the long default data set's file (made in the cache folder the first time)."""
    if args.data is not None:
        return args.data
    try:
        return default_long_file(args.cache_dir)
    except OSError as exc:
        raise BacktestError(f"cannot write the long default data set into the cache folder: {exc}") from None


def data_loader_from_args(args: argparse.Namespace) -> Callable[[str | os.PathLike[str]], MarketData]:
    """How a data file is loaded by the options: through the cache as --cache-dir/--no-cache say, read as
    --columns ... --bar-time say. For the driver and for workers that load the file themselves."""
    return functools.partial(
        load_market_data,
        cache_dir=args.cache_dir,
        use_cache=not args.no_cache,
        data_format=data_format_from_args(args),
        cache_max_size=args.cache_max_size,
    )


def load_long_data_from_args(args: argparse.Namespace) -> MarketData:
    """The market data of --data or of the long default set, loaded as data_loader_from_args says."""
    return data_loader_from_args(args)(long_data_path(args))


def long_data_label(args: argparse.Namespace) -> str:
    """How the output names the data of --data: its path, or the long default set."""
    if args.data is None:
        return f"the long default data ({LONG_DAYS} generated trading days)"
    return display_path(args.data)  # bytes of the name that are not UTF-8 as \xNN, as the single run shows them
