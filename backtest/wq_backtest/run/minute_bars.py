"""Folds ticks into one-minute bars the way the host's BarGenerator does.

The one implementation of it in the backtester: the history bars of
load_bar, the chart and the check of bar replay all use it. A bar is stamped
with the start of its minute; open, high, low and close come from the last
prices of its ticks; its volume is what the day's running total grew by from
tick to tick (a drop, at a new trading day, adds nothing, and the first tick
given has no predecessor, so adds nothing either). A tick whose last price
is 0 (a quote without a trade) is skipped, as the generator skips it.
"""

import numpy as np

from ..data.market_data import BarSeries, TickSeries, floor_to
from .tick_chunks import run_starts


def minute_bars(ticks: TickSeries, begin: int = 0, end: int | None = None) -> BarSeries:
    """The bars of ticks[begin:end]."""
    end = len(ticks) if end is None else end
    times = ticks.times[begin:end]
    price = ticks.last_price[begin:end]
    running = ticks.volume[begin:end]
    traded = price != 0
    if not traded.all():
        times, price, running = times[traded], price[traded], running[traded]
    if len(times) == 0:
        empty = np.empty(0)
        return BarSeries(ticks.source, times.astype("M8[us]"), empty, empty, empty, empty, empty)

    # The minute and the traded volume of every tick would each be a column's size: the minutes'
    # starts are found a slice at a time, and a bar's volume from the running totals it covers.
    first = run_starts(len(times), lambda s, e: floor_to(times[s:e], "m"))
    last = np.r_[first[1:] - 1, len(times) - 1]
    return BarSeries(
        source=ticks.source,
        times=floor_to(times[first], "m").astype("M8[us]"),
        open=price[first],
        high=np.maximum.reduceat(price, first),
        low=np.minimum.reduceat(price, first),
        close=price[last],
        volume=_sums_in_order(running, first, last),
    )


def _added(running: np.ndarray, at: np.ndarray) -> np.ndarray:
    """What the running volume grew by at the ticks ``at`` (a drop adds 0; the first tick, with no
    predecessor, adds 0)."""
    grown = np.maximum(running[at] - running[np.maximum(at - 1, 0)], 0.0)
    return np.where(at > 0, grown, 0.0)


def _sums_in_order(running: np.ndarray, first: np.ndarray, last: np.ndarray) -> np.ndarray:
    """Sum of the volume added at ticks first[i]..last[i] for each i, added left to right as the bar
    generator adds.

    np.add.reduceat sums long runs pairwise, which can differ in the last
    bit; this adds the k-th value of every bar at step k instead.
    """
    sums = _added(running, first)
    count = last - first + 1
    for k in range(1, int(count.max())):
        open_bars = np.flatnonzero(count > k)
        sums[open_bars] += _added(running, first[open_bars] + k)
    return sums
