"""What a finished backtest hands back: fills, log, equity and the summary."""

from functools import cached_property

import numpy as np

from .statistics import Summary, daily_closes, equity_curve, max_drawdown, round_trips, sharpe_ratio


def _time_text(moment) -> str:
    return str(np.datetime64(moment, "ms")).replace("T", " ")


class BacktestResult:
    def __init__(self, engine, started: bool):
        self.config = engine.config
        self.strategy = engine.strategy
        self.parameters = engine.parameters
        self.source = engine.data.source
        self.fills = list(engine.ledger.fills)
        self.logs = list(engine.logs)
        self.strategy_events = engine.strategy_events
        self.history_bars = engine.history_bars
        self.orders = len(engine.orders)
        self.rejected_orders = engine.rejected
        self.started = started
        self.elapsed = engine.elapsed
        self.begin = engine.begin
        ticks = engine.data.ticks
        self.times = ticks.times[engine.begin:engine.end]
        self.prices = ticks.last_price[engine.begin:engine.end]
        self._ledger = engine.ledger

    @property
    def ticks(self) -> int:
        return len(self.times)

    @cached_property
    def equity(self) -> np.ndarray:
        c = self.config
        return equity_curve(self.fills, self.prices, self.begin, c.capital, c.size)

    @cached_property
    def round_trips(self):
        return round_trips(self.fills, self.config.size)

    @cached_property
    def summary(self) -> Summary:
        equity = self.equity
        trips = self.round_trips
        wins = sum(1 for t in trips if t.pnl > 0)
        drawdown, drawdown_pct = max_drawdown(equity)
        _, daily = daily_closes(self.times, equity)
        end_equity = float(equity[-1])
        return Summary(
            start=_time_text(self.times[0]),
            end=_time_text(self.times[-1]),
            ticks=self.ticks,
            history_bars=self.history_bars,
            started=self.started,
            trades=len(self.fills),
            round_trips=len(trips),
            winning_round_trips=wins,
            win_rate=(wins / len(trips)) if trips else None,
            net_pnl=end_equity - self.config.capital,
            end_equity=end_equity,
            max_drawdown=drawdown,
            max_drawdown_pct=drawdown_pct,
            sharpe_ratio=sharpe_ratio(daily, self.config.capital),
            commission=self._ledger.commission,
            slippage=self._ledger.slippage_cost,
            end_position=self._ledger.pos,
            orders=self.orders,
            rejected_orders=self.rejected_orders,
        )
