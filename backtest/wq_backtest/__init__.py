"""Tick backtester for CTA strategies written against the stand-in host (orvan_ctastrategy).

    from wq_backtest import BacktestConfig, load_market_data, run_backtest
    result = run_backtest(StrategyClass, {"WQ1": 3}, load_market_data("ticks.csv"), BacktestConfig())
    print("\\n".join(result.summary.lines()))

The command line is ``wq-backtest`` (wq_backtest.cli).
"""

from .config import BacktestConfig
from .daily import DailyTable
from .default_data import DEFAULT_FILE
from .engine import BacktestEngine, LogLine, run_backtest
from .errors import BacktestError, DataError, SettingError, StrategyError
from .loader import load_market_data
from .results import BacktestResult

__all__ = [
    "BacktestConfig",
    "BacktestEngine",
    "BacktestError",
    "BacktestResult",
    "DailyTable",
    "DataError",
    "DEFAULT_FILE",
    "LogLine",
    "SettingError",
    "StrategyError",
    "load_market_data",
    "run_backtest",
]
