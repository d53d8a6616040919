"""Tick backtester for CTA strategies written against the stand-in host (orvan_ctastrategy).

    from wq_backtest import BacktestConfig, load_market_data, run_backtest
    result = run_backtest(StrategyClass, {"WQ1": 3}, load_market_data("ticks.csv"), BacktestConfig())
    print("\\n".join(result.summary.lines()))

The command line is ``wq-backtest`` (wq_backtest.cli). The stages, each importing only the ones
before it: data (reading market data), run (the engine, broker and ledger), results (the record and
its statistics), output (files and pictures), sweep (many runs), cli (the commands).
"""

from .data.default_data import DEFAULT_FILE
from .data.loader import load_market_data
from .errors import BacktestError, DataError, SettingError, StrategyError
from .output import figure as _figure  # noqa: F401 (hands BacktestResult.plot() its figure)
from .results.daily import DailyTable
from .results.record import BacktestResult, build_result, run_backtest
from .run.config import BacktestConfig
from .run.engine import BacktestEngine, LogLine, RunRecord
from .sweep.python_api import SweepResult, run_sweep

__all__ = [
    "BacktestConfig",
    "BacktestEngine",
    "BacktestError",
    "BacktestResult",
    "DailyTable",
    "DataError",
    "DEFAULT_FILE",
    "LogLine",
    "RunRecord",
    "SettingError",
    "StrategyError",
    "SweepResult",
    "build_result",
    "load_market_data",
    "run_backtest",
    "run_sweep",
]
