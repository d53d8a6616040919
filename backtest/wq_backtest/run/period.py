"""Where a backtest's test period begins: a pure function of the ticks, the start and the history days.

The engine replays from there, and the sweep splits the same period for a holdout, so both ask
this one function rather than each working it out.
"""

from datetime import datetime
from typing import Any

import numpy as np

from ..data.market_data import TickSeries, first_index_at, trading_days
from ..errors import SettingError


def py_time(moment: Any) -> datetime:
    """A numpy time as the datetime the host's records carry."""
    return np.datetime64(moment, "us").astype(datetime)


def period_start_index(ticks: TickSeries, start: datetime | None, history_days: int) -> int:
    """Index of the first tick of the test period.

    With ``start``, the first tick at or after it; without, the first tick of trading day
    history_days + 1, the days before it kept as history. Raises SettingError when that leaves
    no tick to test.
    """
    times = ticks.times
    if start is not None:
        begin = first_index_at(times, start)
        if begin >= len(times):
            raise SettingError(f"no data at or after the start {start} (the data ends at {py_time(times[-1])})")
        return begin
    days = trading_days(times)
    if len(days) <= history_days:
        raise SettingError(
            f"{ticks.source} covers {len(days)} trading day(s), leaving none to test after "
            f"{history_days} day(s) of history; give fewer history days or a start time"
        )
    return first_index_at(times, days[history_days])


def period_end_index(ticks: TickSeries, begin: int, end: datetime | None) -> int:
    """Index one past the last tick of the test period: the first tick at or after ``end``, or the
    end of the data without one. Raises SettingError when that leaves no tick after ``begin``."""
    if end is None:
        return len(ticks)
    stop = first_index_at(ticks.times, end)
    if stop <= begin:
        raise SettingError(f"no data in the test period from {py_time(ticks.times[begin])} to the end {end}")
    return stop
