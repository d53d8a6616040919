"""The figures traders compare backtests by, beyond the daily ones: risk-adjusted ratios on the
daily returns, and figures of the round trips and of the time a position was held.

- Sortino ratio: mean daily return over the downside deviation, sqrt(mean(min(r, 0)^2)) over
  every day (target 0), annualised by sqrt(240); none without two days or a losing day.
- Calmar ratio: annual return over the depth of the maximum drawdown, both in percent of the
  daily balance; none without a drawdown.
- Profit factor: the winning round trips' PnL over the losing ones' (as a positive number); none
  without a losing round trip. Expectancy: the mean round-trip PnL. Best and worst trade: the
  highest and lowest round-trip PnL. SQN: sqrt(N) x mean / sample std of the N round trips' PnL;
  none for fewer than two or no spread.
- Trade duration: from the fill that opened a round trip to the one that closed it, in calendar
  minutes (a night in between counts).
- Exposure time: the share of trading time with a position open, in percent. Trading time is
  the time from each tick to the next, leaving out pauses of ten minutes or more (nights and
  breaks, the same the charts leave out); a fill's position counts from its tick on.
- Buy and hold: the last price of the test period over its first, less one, in percent.
"""

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike

from ..data.market_data import floor_to
from ..run.tick_chunks import spans
from .statistics import TRADING_DAYS_PER_YEAR

if TYPE_CHECKING:
    from ..run.ledger import Fill
    from .statistics import RoundTrip

PAUSE_MINUTES = 10.0


def sortino_ratio(daily_returns: ArrayLike) -> float | None:
    r = np.asarray(daily_returns, dtype=np.float64)
    if len(r) < 2:
        return None
    downside = math.sqrt(float(np.mean(np.minimum(r, 0.0) ** 2)))
    if not downside > 1e-15:
        return None
    return float(np.mean(r)) / downside * math.sqrt(TRADING_DAYS_PER_YEAR)


def calmar_ratio(annual_return_pct: float, max_drawdown_pct: float) -> float | None:
    return annual_return_pct / -max_drawdown_pct if max_drawdown_pct < 0 else None


def exposure_time_pct(times: np.ndarray, fills: "Sequence[Fill]", begin: int) -> float:
    """Percent of trading time with a non-zero position (see the module's text)."""
    n = len(times)
    if n < 2 or not fills:
        return 0.0
    at = np.array([f.index - begin for f in fills], dtype=np.int64)
    pos = np.array([f.pos for f in fills], dtype=np.float64)
    times = np.asarray(times)
    total = held = 0.0
    # A slice of steps at a time (each whole-length temporary would be a column's size). The steps
    # are whole milliseconds, so their sums are exact in any grouping.
    for s, e in spans(n - 1):
        ms = floor_to(times[s : e + 1], "ms").view(np.int64)
        step = np.diff(ms).astype(np.float64)
        step[step >= PAUSE_MINUTES * 60_000] = 0.0
        last = np.searchsorted(at, np.arange(s, e), side="right") - 1
        total += float(step.sum())
        held += float(step[(last >= 0) & (pos[np.maximum(last, 0)] != 0)].sum())
    if total <= 0:
        return 0.0
    return held / total * 100.0


def trade_figures(
    trips: "Sequence[RoundTrip]", fills: "Sequence[Fill]", times: np.ndarray, prices: np.ndarray, begin: int
) -> dict:
    """The figures of the module's text, by Summary field name."""
    pnl = np.array([t.pnl for t in trips], dtype=np.float64)
    wins = float(pnl[pnl > 0].sum()) if len(pnl) else 0.0
    losses = float(-pnl[pnl < 0].sum()) if len(pnl) else 0.0
    minutes = np.array(
        [(fills[t.close_fill].datetime - fills[t.open_fill].datetime).total_seconds() / 60.0 for t in trips],
        dtype=np.float64,
    )
    spread = float(np.std(pnl, ddof=1)) if len(pnl) >= 2 else 0.0
    first = float(prices[0]) if len(prices) else 0.0
    return dict(
        profit_factor=(wins / losses) if losses > 0 else None,
        expectancy=float(pnl.mean()) if len(pnl) else None,
        best_trade=float(pnl.max()) if len(pnl) else None,
        worst_trade=float(pnl.min()) if len(pnl) else None,
        sqn=(math.sqrt(len(pnl)) * float(pnl.mean()) / spread) if spread > 1e-12 else None,
        avg_trade_duration_minutes=float(minutes.mean()) if len(minutes) else None,
        max_trade_duration_minutes=float(minutes.max()) if len(minutes) else None,
        exposure_time_pct=exposure_time_pct(times, fills, begin),
        buy_and_hold_return_pct=((float(prices[-1]) / first - 1.0) * 100.0) if first else None,
    )
