"""Performance figures of a backtest, computed after the run from its fills and prices.

Equity is marked at every tick of the test period (cash + position * last
price * size, fills of a tick counted at that tick). A round trip is volume opened
by one fill and closed by a later one, matched first in, first out, so that
a position built up over several fills counts one round trip per closed lot;
its PnL includes its share of both fills' costs. The Sharpe ratio uses the returns of
daily closing equity (the first against the starting capital), annualised
with 240 trading days; it needs two days and some variation.
"""

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np

TRADING_DAYS_PER_YEAR = 240


@dataclass(frozen=True)
class RoundTrip:
    """Volume opened by one fill and closed by a later one, matched first in, first out."""

    open_fill: int  # number (0-based) of the fill that opened it
    close_fill: int  # number of the fill that closed it
    volume: float
    entry_price: float
    exit_price: float
    pnl: float  # price gain times size, less both fills' costs for this volume


def equity_curve(fills, prices, begin, capital, size) -> np.ndarray:
    """Equity at each tick of prices (the test period, starting at tick index begin)."""
    n = len(prices)
    if not fills:
        return np.full(n, float(capital))
    at = np.array([f.index - begin for f in fills], dtype=np.int64)
    pos = np.array([f.pos for f in fills], dtype=np.float64)
    cash = np.array([f.cash for f in fills], dtype=np.float64)
    # For each tick, the last fill at or before it (-1: none yet).
    last = np.searchsorted(at, np.arange(n), side="right") - 1
    known = last >= 0
    pos_t = np.where(known, pos[np.maximum(last, 0)], 0.0)
    cash_t = np.where(known, cash[np.maximum(last, 0)], float(capital))
    return cash_t + pos_t * prices * size


def max_drawdown(equity: np.ndarray):
    """(largest fall from a running peak in money, the same as a fraction of that peak)."""
    if len(equity) == 0:
        return 0.0, 0.0
    peak = np.maximum.accumulate(equity)
    fall = peak - equity
    worst = int(np.argmax(fall))
    amount = float(fall[worst])
    return amount, (amount / float(peak[worst]) if peak[worst] > 0 else 0.0)


def daily_closes(times: np.ndarray, equity: np.ndarray):
    """(dates, equity at the last tick of each trading day)."""
    if len(times) == 0:
        return np.empty(0, dtype="M8[D]"), np.empty(0)
    day = times.astype("M8[D]")
    last = np.flatnonzero(np.r_[day[1:] != day[:-1], True])
    return day[last], equity[last]


def sharpe_ratio(daily_equity: np.ndarray, capital) -> Optional[float]:
    if len(daily_equity) < 2:
        return None
    previous = np.r_[float(capital), daily_equity[:-1]]
    returns = daily_equity / previous - 1.0
    spread = float(np.std(returns, ddof=1))
    if not spread > 1e-15:
        return None
    return float(np.mean(returns)) / spread * math.sqrt(TRADING_DAYS_PER_YEAR)


def round_trips(fills, size):
    """Pairs closing volume with the earliest open volume (FIFO); returns the list of RoundTrip.

    A fill against the open side closes lots oldest first; what it has left
    after the open lots are used up opens new ones on its own side. Each
    fill's costs are shared by volume among the round trips it takes part in.
    """
    trips = []
    lots = []  # [fill number, sign, volume left, price, cost per unit], oldest first
    for k, f in enumerate(fills):
        sign = 1 if f.signed_volume > 0 else -1
        cost = (f.commission + f.slippage) / f.volume
        left = f.volume
        while left > 0 and lots and lots[0][1] != sign:
            lot = lots[0]
            volume = min(left, lot[2])
            gain = (f.price - lot[3]) * lot[1] * volume * size
            trips.append(RoundTrip(lot[0], k, volume, lot[3], f.price, gain - (lot[4] + cost) * volume))
            lot[2] -= volume
            left -= volume
            if lot[2] <= 0:
                lots.pop(0)
        if left > 0:
            lots.append([k, sign, left, f.price, cost])
    return trips


@dataclass(frozen=True)
class Summary:
    start: str
    end: str
    ticks: int
    history_bars: int
    started: bool
    trades: int
    round_trips: int
    winning_round_trips: int
    win_rate: Optional[float]
    net_pnl: float
    end_equity: float
    max_drawdown: float
    max_drawdown_pct: float
    sharpe_ratio: Optional[float]
    commission: float
    slippage: float
    end_position: float
    orders: int
    rejected_orders: int

    def lines(self):
        def money(x):
            return f"{x:,.2f}"

        def maybe(x, fmt):
            return "n/a" if x is None else format(x, fmt)

        return [
            f"test period        {self.start} .. {self.end}",
            f"ticks replayed     {self.ticks:,}",
            f"history bars       {self.history_bars:,}",
            f"strategy started   {'yes' if self.started else 'no (see the log)'}",
            f"trades             {self.trades:,}",
            f"round trips        {self.round_trips:,}",
            f"win rate           {maybe(None if self.win_rate is None else self.win_rate * 100, '.1f')}{'' if self.win_rate is None else ' %'}",
            f"net PnL            {money(self.net_pnl)}",
            f"end equity         {money(self.end_equity)}",
            f"max drawdown       {money(self.max_drawdown)} ({self.max_drawdown_pct * 100:.2f} %)",
            f"Sharpe ratio       {maybe(self.sharpe_ratio, '.2f')}",
            f"commission paid    {money(self.commission)}",
            f"slippage cost      {money(self.slippage)}",
            f"end position       {self.end_position:g}",
            f"orders             {self.orders:,} ({self.rejected_orders:,} rejected)",
        ]
