"""Performance figures of a backtest, computed after the run from its fills and prices.

Two markings of the account. The daily table (wq_backtest.results.daily) marks it
at each day's close; the conventional statistics come from it: returns are
the log returns of the daily balance (the first day against the capital),
annual return = total return / days x 240, the Sharpe ratio = mean / sample
standard deviation of the daily returns x sqrt(240), drawdowns are balance
less the running peak (capital included), and the drawdown duration is the
calendar days from the day the peak was set (the first day when the capital
is still the peak) to the day of the deepest drawdown. The tick equity marks
it at every tick (cash + position * last price * size, fills of a tick
counted at that tick); the tick drawdown comes from it.

A round trip is volume opened by one fill and closed by a later one, matched
first in, first out, so that a position built up over several fills counts
one round trip per closed lot; its PnL includes its share of both fills'
costs.
"""

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from ..run.tick_chunks import falls, peak_at, spans
from .figures import FIGURES, check_record

if TYPE_CHECKING:
    from ..run.ledger import Fill
    from .daily import DailyTable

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


def closed_pnl(trips: "Iterable[RoundTrip]") -> dict:
    """Fill number -> PnL of the round trips that fill closes (fills that close none are absent)."""
    closed: dict = {}
    for trip in trips:
        closed[trip.close_fill] = closed.get(trip.close_fill, 0.0) + trip.pnl
    return closed


def equity_curve(fills: "Sequence[Fill]", prices: np.ndarray, begin: int, capital: float, size: float) -> np.ndarray:
    """Equity at each tick of prices (the test period, starting at tick index begin)."""
    n = len(prices)
    if not fills:
        return np.full(n, float(capital))
    at = np.array([f.index - begin for f in fills], dtype=np.int64)
    pos = np.array([f.pos for f in fills], dtype=np.float64)
    cash = np.array([f.cash for f in fills], dtype=np.float64)
    equity = np.empty(n, dtype=np.float64)
    # A slice of ticks at a time: the position and cash at every tick would be four more
    # temporaries as large as the result.
    for s, e in spans(n):
        # For each tick, the last fill at or before it (-1: none yet).
        last = np.searchsorted(at, np.arange(s, e), side="right") - 1
        known = last >= 0
        pos_t = np.where(known, pos[np.maximum(last, 0)], 0.0)
        cash_t = np.where(known, cash[np.maximum(last, 0)], float(capital))
        equity[s:e] = cash_t + pos_t * prices[s:e] * size
    return equity


def max_drawdown(equity: np.ndarray, capital: float | None = None) -> tuple[float, float]:
    """(deepest drawdown in money, 0 or negative: equity less its running peak; the same in percent of that peak).

    With ``capital``, the running peak starts there, as the daily drawdown's does.
    """
    if len(equity) == 0:
        return 0.0, 0.0
    worst = int(np.argmin(falls(equity, capital)))
    top = peak_at(equity, worst, capital)
    amount = float(equity[worst] - top)
    return amount, (amount / top * 100.0 if top > 0 else 0.0)


def sharpe_ratio(daily_returns: np.ndarray) -> float | None:
    """Mean over sample standard deviation of the daily returns, annualised; None without two days and spread.

    The ratio has no unit: returns in percent or as fractions give the same figure.
    """
    if len(daily_returns) < 2:
        return None
    spread = float(np.std(daily_returns, ddof=1))
    if not spread > 1e-15:
        return None
    return float(np.mean(daily_returns)) / spread * math.sqrt(TRADING_DAYS_PER_YEAR)


def round_trips(fills: "Iterable[Fill]", size: float) -> "list[RoundTrip]":
    """Pairs closing volume with the earliest open volume (FIFO); returns the list of RoundTrip.

    A fill against the open side closes lots oldest first; what it has left
    after the open lots are used up opens new ones on its own side. Each
    fill's costs are shared by volume among the round trips it takes part in.
    """
    trips: list[RoundTrip] = []
    lots: list[list] = []  # [fill number, sign, volume left, price, cost per unit], oldest first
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


def drawdown_duration(table: "DailyTable") -> int:
    """Calendar days from the day the peak before the deepest daily drawdown was set to that drawdown's day."""
    if len(table) == 0 or not float(np.min(table.drawdown)) < 0:
        return 0
    worst = int(np.argmin(table.drawdown))
    # The peak is the last day at or before the worst whose balance stood at it;
    # while the capital is still the peak, the first day.
    at_peak = np.flatnonzero(table.balance[: worst + 1] >= table.balance[worst] - table.drawdown[worst])
    start = int(at_peak[-1]) if len(at_peak) else 0
    return int((table.date[worst] - table.date[start]).astype("m8[D]").astype(np.int64))


def _mean(values: np.ndarray) -> float:
    return float(np.mean(values)) if len(values) else 0.0


def daily_statistics(table: "DailyTable", capital: float) -> dict:
    """The conventional daily figures of a DailyTable, by Summary field name; returns in percent (``_pct``)."""
    days = len(table)
    end_balance = float(table.balance[-1]) if days else float(capital)
    total_return = (end_balance / capital - 1.0) * 100.0
    max_dd = float(np.min(table.drawdown)) if days else 0.0
    max_drawdown_pct = float(np.min(table.drawdown_pct)) if days else 0.0
    returns = table.return_pct
    std = float(np.std(returns, ddof=1)) if days >= 2 else None
    return dict(
        total_days=days,
        profit_days=int(np.sum(table.net_pnl > 0)),
        loss_days=int(np.sum(table.net_pnl < 0)),
        start_balance=float(capital),
        end_balance=end_balance,
        total_return_pct=total_return,
        annual_return_pct=(total_return / days * TRADING_DAYS_PER_YEAR) if days else 0.0,
        max_drawdown=max_dd,
        max_drawdown_pct=max_drawdown_pct,
        max_drawdown_duration_days=drawdown_duration(table),
        total_net_pnl=float(np.sum(table.net_pnl)),
        daily_net_pnl=_mean(table.net_pnl),
        total_commission=float(np.sum(table.commission)),
        daily_commission=_mean(table.commission),
        total_slippage=float(np.sum(table.slippage)),
        daily_slippage=_mean(table.slippage),
        total_turnover=float(np.sum(table.turnover)),
        daily_turnover=_mean(table.turnover),
        total_trade_count=int(np.sum(table.trade_count)),
        daily_trade_count=_mean(table.trade_count),
        daily_return_pct=_mean(returns),
        return_std_pct=std,
        sharpe_ratio=sharpe_ratio(returns),
        return_drawdown_ratio=(total_return / -max_drawdown_pct) if max_drawdown_pct < 0 else None,
    )


@dataclass(frozen=True)
class Summary:
    """The figures of one backtest, as results/figures.py lists them (same fields, order and types).
    Every figure in percent ends in ``_pct``; money figures carry no suffix; durations name their
    unit. Drawdowns are 0 or negative."""

    start: str
    end: str
    ticks: int
    history_bars: int
    started: bool
    fill_rule: str
    total_days: int
    profit_days: int
    loss_days: int
    start_balance: float
    end_balance: float
    total_return_pct: float
    annual_return_pct: float
    max_drawdown: float
    max_drawdown_pct: float
    max_drawdown_duration_days: int
    total_net_pnl: float
    daily_net_pnl: float
    total_commission: float
    daily_commission: float
    total_slippage: float
    daily_slippage: float
    total_turnover: float
    daily_turnover: float
    total_trade_count: int
    daily_trade_count: float
    daily_return_pct: float
    return_std_pct: float | None
    sharpe_ratio: float | None
    return_drawdown_ratio: float | None
    round_trips: int
    winning_round_trips: int
    win_rate_pct: float | None
    tick_max_drawdown: float
    tick_max_drawdown_pct: float
    end_position: float
    orders: int
    rejected_orders: int
    quote_fills: int
    # Ratios without unit; money without suffix; percents and durations say so in the name.
    sortino_ratio: float | None
    calmar_ratio: float | None
    profit_factor: float | None
    expectancy: float | None
    best_trade: float | None
    worst_trade: float | None
    sqn: float | None
    avg_trade_duration_minutes: float | None
    max_trade_duration_minutes: float | None
    exposure_time_pct: float
    buy_and_hold_return_pct: float | None

    def rows(self) -> list[tuple[str, str, str]]:
        """[(field name, label, text)] in display order (the figures table's)."""
        return [(f.name, f.label, f.show(getattr(self, f.name))) for f in FIGURES]

    def lines(self) -> list[str]:
        width = max(len(f.label) for f in FIGURES) + 2
        return [f"{label:<{width}}{text}" for _, label, text in self.rows()]


# The record and the table of figures name the same fields: a figure added to one alone fails here.
check_record(Summary)
