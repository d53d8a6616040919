"""The record of one run as a caller of the package gets it: the results stage's record with its
figure. The figure is drawn by this stage (pages/figure.py), which the results stage never reaches
up to; what the package hands out (run_backtest, build_result) is this record."""

from collections.abc import Callable, Mapping
from typing import Any

from orvan_ctastrategy.qmr import CtaTemplate

from ..data.market_data import MarketData
from ..results import record
from ..run.config import BacktestConfig
from ..run.engine import DEFAULT_CONFIG, RunRecord


class BacktestResult(record.BacktestResult):
    __doc__ = record.BacktestResult.__doc__

    def plot(self) -> Any:
        """The report's price, balance and drawdown figure (a plotly Figure; ``.show()`` draws it)."""
        from .pages.figure import market_figure

        return market_figure(self)


def with_figure(result: record.BacktestResult) -> BacktestResult:
    """``result`` as the record that has plot(): the same fields, none of them copied."""
    if isinstance(result, BacktestResult):
        return result
    plotted = object.__new__(BacktestResult)
    plotted.__dict__.update(result.__dict__)
    return plotted


def build_result(run: RunRecord) -> BacktestResult:
    """Computes the derived parts (equity, round trips, daily table, summary) of a finished run."""
    return with_figure(record.build_result(run))


def run_backtest(
    strategy_class: type[CtaTemplate],
    setting: Mapping[str, Any] | None,
    data: MarketData,
    config: BacktestConfig = DEFAULT_CONFIG,
    progress: Callable[[int, int], object] | None = None,
) -> BacktestResult:
    """Backtests ``strategy_class`` with ``setting`` on ``data`` once; the entry point for every caller."""
    return with_figure(record.run_backtest(strategy_class, setting, data, config, progress))
