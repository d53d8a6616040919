"""What a finished backtest hands back: a plain record that holds no engine, ledger or strategy.

Statistics, charts, reports and other callers read it and nothing else.
"""

from dataclasses import dataclass
from datetime import datetime

import numpy as np

from .config import BacktestConfig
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


def build_result(
    *,
    config,
    parameters,
    source,
    started,
    started_at,
    elapsed,
    fill_rule,
    fills,
    orders,
    logs,
    times,
    prices,
    begin,
    history_bars,
    strategy_events,
    rejected,
    quote_fills,
    end_position,
):
    """Computes the derived parts (equity, round trips, daily table, summary) of a finished run."""
    equity = equity_curve(fills, prices, begin, config.capital, config.size)
    trips = round_trips(fills, config.size)
    table = daily_table(times, prices, fills, begin, config.capital, config.size)
    summary = summarise(
        config=config,
        times=times,
        table=table,
        trips=trips,
        equity=equity,
        history_bars=history_bars,
        started=started,
        fill_rule=fill_rule,
        orders=len(orders),
        rejected=rejected,
        quote_fills=quote_fills,
        end_position=end_position,
    )
    return BacktestResult(
        config=config,
        parameters=parameters,
        source=source,
        started_at=started_at,
        elapsed=elapsed,
        fills=list(fills),
        orders=list(orders),
        logs=list(logs),
        times=times,
        prices=prices,
        equity=equity,
        round_trips=trips,
        daily=table,
        summary=summary,
        strategy_events=strategy_events,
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
