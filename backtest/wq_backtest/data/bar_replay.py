"""Turns one-minute bars into the ticks a tick-driven strategy can be fed with.

Each bar becomes four ticks inside its minute: the open at :00, then the low
and the high (low first on a rising bar, high first on a falling one, the
order in which the price most plausibly moved), then the close at :45. The
day's running volume grows by a quarter of the bar's volume at the second and
third tick and by the remaining half at the close, none at the open: a bar
generator that adds up volume differences then rebuilds each bar's volume, and
a day's first tick (running total 0) starts the new day cleanly.
"""

import numpy as np

from .market_data import BarSeries, TickSeries, floor_to

TICK_OFFSETS_S = (0, 15, 30, 45)


def replay_bars(bars: BarSeries) -> TickSeries:
    n = len(bars)
    offsets = np.array(TICK_OFFSETS_S, dtype="m8[s]").astype("m8[us]")
    times = (bars.times[:, None] + offsets[None, :]).reshape(-1)

    rising = bars.close >= bars.open
    second = np.where(rising, bars.low, bars.high)
    third = np.where(rising, bars.high, bars.low)
    prices = np.stack([bars.open, second, third, bars.close], axis=1).reshape(-1)

    added = np.stack([np.zeros(n), bars.volume * 0.25, bars.volume * 0.25, bars.volume * 0.5], axis=1).reshape(-1)
    running = np.cumsum(added)
    day = floor_to(times, "D")
    day_start = np.flatnonzero(np.r_[True, day[1:] != day[:-1]])
    day_of_tick = np.repeat(np.arange(len(day_start)), np.diff(np.r_[day_start, len(times)]))
    # The open tick adds nothing, so the running total just before a day's
    # first tick equals the total at that tick.
    volume = running - running[day_start][day_of_tick]

    return TickSeries(source=bars.source, times=times, last_price=prices, volume=volume)
