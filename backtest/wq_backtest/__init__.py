"""Tick backtester for CTA strategies written against the stand-in host (orvan_ctastrategy).

    from wq_backtest import BacktestConfig, load_market_data, run_backtest
    result = run_backtest(StrategyClass, {"WQ1": 3}, load_market_data("ticks.csv"), BacktestConfig())
    print("\\n".join(result.summary.lines()))

The command line is ``wq-backtest`` (wq_backtest.cli). The stages, each importing only the ones
before it: data (reading market data), run (the engine, broker and ledger), results (the record and
its statistics), output (files and pictures), sweep (many runs), cli (the commands).
"""

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .data.default_data import DEFAULT_FILE
    from .data.loader import load_market_data
    from .errors import BacktestError, DataError, SettingError, StrategyError
    from .output.result import BacktestResult, build_result, run_backtest
    from .results.daily import DailyTable
    from .run.config import BacktestConfig
    from .run.engine import BacktestEngine, LogLine, RunRecord
    from .sweep.python_api import SweepResult, run_sweep

# Each name from the module it lives in, imported when it is first asked for: a process that needs
# one stage (a sweep's trial process: the engine and the results) does not import the others, a
# third of a second of numpy, pandas and plotly's neighbours at every start.
_HOMES = {
    "DEFAULT_FILE": ".data.default_data",
    "load_market_data": ".data.loader",
    "BacktestError": ".errors",
    "DataError": ".errors",
    "SettingError": ".errors",
    "StrategyError": ".errors",
    "DailyTable": ".results.daily",
    "BacktestResult": ".output.result",
    "build_result": ".output.result",
    "run_backtest": ".output.result",
    "BacktestConfig": ".run.config",
    "BacktestEngine": ".run.engine",
    "LogLine": ".run.engine",
    "RunRecord": ".run.engine",
    "SweepResult": ".sweep.python_api",
    "run_sweep": ".sweep.python_api",
}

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


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(home, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})
