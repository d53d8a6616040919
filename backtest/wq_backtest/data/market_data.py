"""Market data held as columns: the ticks a backtest replays and the bars it came from.

Times are numpy datetime64[us] (naive local exchange time); prices and
volumes float64. Tick volume is the running total of the trading day, as the
host's TickData carries it; a bar's time is the start of its minute. A
trading day is a calendar date.
"""

from dataclasses import dataclass
from typing import Any

import numpy as np


@dataclass
class TickSeries:
    source: str
    times: np.ndarray
    last_price: np.ndarray
    volume: np.ndarray
    bid_price_1: np.ndarray | None = None
    ask_price_1: np.ndarray | None = None

    def __len__(self) -> int:
        return len(self.times)


@dataclass
class BarSeries:
    """One-minute bars; each bar's time is the start of its minute."""

    source: str
    times: np.ndarray
    open: np.ndarray
    high: np.ndarray
    low: np.ndarray
    close: np.ndarray
    volume: np.ndarray

    def __len__(self) -> int:
        return len(self.times)


@dataclass
class MarketData:
    """What a data file gave: the ticks to replay and, for a bar file, its bars.

    ``ignored_columns`` names header columns the loader did not use, and
    ``notes`` holds one-line remarks on how the file was read (a volume that
    looks like per-trade sizes, bar times taken as the start of the minute),
    so that a caller can tell the user.
    """

    ticks: TickSeries
    bars: BarSeries | None = None
    ignored_columns: tuple = ()
    notes: tuple = ()

    @property
    def source(self) -> str:
        return self.ticks.source

    @property
    def kind(self) -> str:
        return "tick" if self.bars is None else "bar"


_US = np.dtype("M8[us]")
_US_IN = {"D": 86_400_000_000, "h": 3_600_000_000, "m": 60_000_000, "s": 1_000_000, "ms": 1_000}


def floor_to(times: np.ndarray, unit: str) -> np.ndarray:
    """``times.astype(f"M8[{unit}]")``: each time's day, minute, ... By integer division where the
    times are microseconds: numpy's calendar casts take ten times as long, and a backtest makes
    several over all its ticks (a few hundredths of its time)."""
    times = np.asarray(times)
    if times.dtype == _US and unit in _US_IN:
        # Floor division: a time before 1970 goes to its own day, as the cast does. No tick time is NaT.
        return (times.view(np.int64) // _US_IN[unit]).view(f"M8[{unit}]")
    return times.astype(f"M8[{unit}]")


def trading_days(times: np.ndarray) -> np.ndarray:
    """The distinct dates (datetime64[D]) of sorted times, in order.

    One pass over the times: a new date starts wherever the date differs from
    the one before (no sort, which np.unique would do).
    """
    days = floor_to(times, "D")
    if len(days) == 0:
        return days
    return days[np.r_[True, days[1:] != days[:-1]]]


def first_index_at(times: np.ndarray, moment: Any) -> int:
    """Index of the first time at or after ``moment`` (len(times) if none)."""
    return int(np.searchsorted(times, np.datetime64(moment, "us"), side="left"))
