"""What a finished backtest hands back: a plain record that holds no engine, ledger or strategy.

Statistics, charts, reports and other callers read it and nothing else.
"""

from dataclasses import dataclass
from datetime import datetime

import numpy as np

from ..data.market_data import MarketData
from ..run.config import BacktestConfig
from ..run.engine import DEFAULT_CONFIG, BacktestEngine, RunRecord
from .daily import DailyTable, daily_table
from .statistics import Summary, daily_statistics, equity_curve, max_drawdown, round_trips


def _time_text(moment) -> str:
    return str(np.datetime64(moment, "ms")).replace("T", " ")


@dataclass(frozen=True)
class BacktestResult:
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


def build_result(run: RunRecord) -> BacktestResult:
    """Computes the derived parts (equity, round trips, daily table, summary) of a finished run."""
    config, fills, times, prices, begin = run.config, run.fills, run.times, run.prices, run.begin
    equity = equity_curve(fills, prices, begin, config.capital, config.size)
    trips = round_trips(fills, config.size)
    table = daily_table(times, prices, fills, begin, config.capital, config.size)
    summary = summarise(
        config=config,
        times=times,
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
    )


def summarise(
    *,
    config,
    times,
    table,
    trips,
    equity,
    history_bars,
    started,
    fill_rule,
    orders,
    rejected,
    quote_fills,
    end_position,
) -> Summary:
    """The summary of a test period from its parts; also what stitches several test periods into one."""
    wins = sum(1 for t in trips if t.pnl > 0)
    tick_dd, tick_ddpercent = max_drawdown(equity, config.capital)
    return Summary(
        start=_time_text(times[0]),
        end=_time_text(times[-1]),
        ticks=len(times),
        history_bars=history_bars,
        started=started,
        fill_rule=fill_rule,
        **daily_statistics(table, config.capital),
        round_trips=len(trips),
        winning_round_trips=wins,
        win_rate=(wins / len(trips)) if trips else None,
        tick_max_drawdown=tick_dd,
        tick_max_ddpercent=tick_ddpercent,
        end_position=end_position,
        orders=orders,
        rejected_orders=rejected,
        quote_fills=quote_fills,
    )


def run_backtest(
    strategy_class, setting, data: MarketData, config: BacktestConfig = DEFAULT_CONFIG, progress=None
) -> BacktestResult:
    """Backtests ``strategy_class`` with ``setting`` on ``data`` once; the entry point for every caller."""
    return build_result(BacktestEngine(strategy_class, setting, data, config, progress).run())
