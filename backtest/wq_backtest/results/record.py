"""What a finished backtest hands back: a plain record that holds no engine, ledger or strategy.

Statistics, charts, reports and other callers read it and nothing else.
"""

import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from typing import TYPE_CHECKING, Any

import numpy as np
from orvan_ctastrategy.qmr import CtaTemplate

from ..data.market_data import MarketData
from ..run.config import BacktestConfig
from ..run.engine import DEFAULT_CONFIG, ENGINE_SOURCE, BacktestEngine, RunRecord
from ..run.variables import EMPTY, StrategyVariables
from .daily import DailyTable, daily_table
from .run_warnings import run_warnings
from .statistics import Summary, daily_statistics, equity_curve, max_drawdown, round_trips
from .trade_figures import calmar_ratio, sortino_ratio, trade_figures

if TYPE_CHECKING:
    import pandas as pd

    from ..run.ledger import Fill
    from .statistics import RoundTrip


def _time_text(moment: Any) -> str:
    return str(np.datetime64(moment, "ms")).replace("T", " ")


@dataclass(frozen=True, repr=False)
class BacktestResult:
    """The record of one run. Beside its plain fields it has pandas views (built on each read,
    from these fields only): ``stats`` (Series), ``fills_df``, ``round_trips_df``, ``daily_df``,
    ``equity_df``; the output stage's record of the same fields adds ``plot()``, the report's
    interactive figure."""

    config: BacktestConfig
    parameters: dict  # the strategy's parameters as it was built
    source: str  # where the data came from
    started_at: datetime | None  # wall-clock time the run began
    elapsed: float  # seconds the tick replay took
    fills: list  # ledger.Fill, in the order they happened
    orders: list  # OrderData of every order sent, in the order sent
    logs: list  # engine.LogLine
    times: np.ndarray  # the test period's tick times
    prices: np.ndarray  # and their last prices
    equity: np.ndarray  # balance marked at every tick of the test period
    round_trips: list  # statistics.RoundTrip
    daily: DailyTable
    summary: Summary
    strategy_events: int
    # The test period's best bid and ask (None for data without quotes) and the day's running volume
    # at each tick, for the report's price and volume panels.
    bids: np.ndarray | None = None
    asks: np.ndarray | None = None
    volumes: np.ndarray | None = None
    variables: StrategyVariables = EMPTY  # what the strategy showed of its state at each of its events
    # code -> one-line warning about figures that say little (wq_backtest.results.run_warnings)
    warnings: dict = field(default_factory=dict)

    @property
    def ticks(self) -> int:
        return len(self.times)

    # Held once, in the summary.
    @property
    def started(self) -> bool:
        """Whether on_start left the strategy trading."""
        return self.summary.started

    @property
    def fill_rule(self) -> str:
        """The fill rule the run used: "quote" or "last"."""
        return self.summary.fill_rule

    @property
    def history_bars(self) -> int:
        return self.summary.history_bars

    @property
    def rejected_orders(self) -> int:
        return self.summary.rejected_orders

    # ---- pandas and notebooks ---------------------------------------------

    @property
    def stats(self) -> "pd.Series":
        """Every summary figure as a pandas Series, by its summary.json name."""
        from .frames import stats_series

        return stats_series(self)

    @property
    def fills_df(self) -> "pd.DataFrame":
        """The fills as a DataFrame, the columns of trades.csv (times as Timestamps)."""
        from .frames import fills_frame

        return fills_frame(self)

    @property
    def round_trips_df(self) -> "pd.DataFrame":
        """The round trips as a DataFrame: entry and exit time and price, side, volume, duration, PnL,
        return_pct, costs."""
        from .frames import round_trips_frame

        return round_trips_frame(self)

    @property
    def daily_df(self) -> "pd.DataFrame":
        """The daily table as a DataFrame indexed by date, the columns of daily.csv."""
        from .frames import daily_frame

        return daily_frame(self)

    @property
    def equity_df(self) -> "pd.DataFrame":
        """Price, equity and drawdown at every tick of the test period, indexed by time."""
        from .frames import equity_frame

        return equity_frame(self)

    def __repr__(self) -> str:
        from .frames import short_repr

        return short_repr(self)

    def _repr_html_(self) -> str:
        from .frames import result_html

        return result_html(self)


def build_result(run: RunRecord) -> BacktestResult:
    """Computes the derived parts (equity, round trips, daily table, summary) of a finished run."""
    with np.errstate(all="ignore"):  # an undefined figure becomes None below, never a raw warning
        return _build_result(run)


def _defined(figures: dict) -> dict:
    """The figures with every NaN or infinity made None: a figure that has no value (the log return
    of a balance gone below zero, say) is shown as n/a and written as null, never as NaN."""
    return {k: (None if isinstance(v, float) and not math.isfinite(v) else v) for k, v in figures.items()}


def _logged_at_start(run: RunRecord) -> list[str]:
    """The strategy's own log lines written at the first tick of the test period, when it was started."""
    if len(run.times) == 0:
        return []
    first = np.datetime64(run.times[0], "us")
    return [
        line.message
        for line in run.logs
        if line.source != ENGINE_SOURCE
        and line.datetime is not None
        and np.datetime64(line.datetime.replace(tzinfo=None), "us") == first
    ]


def _build_result(run: RunRecord) -> BacktestResult:
    config, fills, times, prices, begin = run.config, run.fills, run.times, run.prices, run.begin
    equity = equity_curve(fills, prices, begin, config.capital, config.size)
    trips = round_trips(fills, config.size)
    table = daily_table(times, prices, fills, begin, config.capital, config.size)
    summary = summarise(
        config=config,
        times=times,
        prices=prices,
        fills=fills,
        begin=begin,
        table=table,
        trips=trips,
        equity=equity,
        history_bars=run.history_bars,
        started=run.started,
        fill_rule=run.fill_rule,
        orders=len(run.orders),
        rejected=run.rejected,
        quote_fills=run.quote_fills,
        end_position=run.end_position,
    )
    return BacktestResult(
        config=config,
        parameters=run.parameters,
        source=run.source,
        started_at=run.started_at,
        elapsed=run.elapsed,
        fills=list(fills),
        orders=list(run.orders),
        logs=list(run.logs),
        times=times,
        prices=prices,
        equity=equity,
        round_trips=trips,
        daily=table,
        summary=summary,
        strategy_events=run.strategy_events,
        bids=run.bids,
        asks=run.asks,
        volumes=run.volumes,
        variables=run.variables,
        warnings=run_warnings(
            orders=len(run.orders),
            started=run.started,
            test_days=len(table),
            data_kind=run.data_kind,
            folds_ticks=run.folds_ticks,
            rejected=run.rejected,
            rejections=[
                line.message.partition(" rejected: ")[2]
                for line in run.logs
                if line.source == ENGINE_SOURCE and line.message.startswith("order ") and " rejected: " in line.message
            ],
            strategy_log=_logged_at_start(run),
        ),
    )


def summarise(
    *,
    config: BacktestConfig,
    times: np.ndarray,
    prices: np.ndarray,
    fills: "Sequence[Fill]",
    begin: int,
    table: DailyTable,
    trips: "Sequence[RoundTrip]",
    equity: np.ndarray,
    history_bars: int,
    started: bool,
    fill_rule: str,
    orders: int,
    rejected: int,
    quote_fills: int,
    end_position: float,
) -> Summary:
    """The summary of a test period from its parts; also what stitches several test periods into one.

    ``begin``: the data index of the first of ``times``, which fills' indexes count from.
    """
    wins = sum(1 for t in trips if t.pnl > 0)
    tick_dd, tick_dd_pct = max_drawdown(equity, config.capital)
    daily_figures = daily_statistics(table, config.capital)
    return Summary(
        **_defined(
            dict(
                start=_time_text(times[0]),
                end=_time_text(times[-1]),
                ticks=len(times),
                history_bars=history_bars,
                started=started,
                fill_rule=fill_rule,
                **daily_figures,
                round_trips=len(trips),
                winning_round_trips=wins,
                win_rate_pct=(wins / len(trips) * 100.0) if trips else None,
                tick_max_drawdown=tick_dd,
                tick_max_drawdown_pct=tick_dd_pct,
                end_position=end_position,
                orders=orders,
                rejected_orders=rejected,
                quote_fills=quote_fills,
                sortino_ratio=sortino_ratio(table.return_pct),
                calmar_ratio=calmar_ratio(daily_figures["annual_return_pct"], daily_figures["max_drawdown_pct"]),
                **trade_figures(trips, fills, times, prices, begin),
            )
        )
    )


def run_backtest(
    strategy_class: type[CtaTemplate],
    setting: Mapping[str, Any] | None,
    data: MarketData,
    config: BacktestConfig = DEFAULT_CONFIG,
    progress: Callable[[int, int], object] | None = None,
) -> BacktestResult:
    """Backtests ``strategy_class`` with ``setting`` on ``data`` once; the entry point for every caller."""
    return build_result(BacktestEngine(strategy_class, setting, data, config, progress).run())
