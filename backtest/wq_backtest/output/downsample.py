"""Thins long tick series for drawing without losing what the eye looks for; sizes for charts.

A chart of a million ticks is slow and no clearer than one of a few thousand
points, as long as the thinning keeps the highs and lows: each time bucket
gives its lowest and its highest point, in the order they came, so spikes stay
visible and a fill at a bucket's extreme still sits on the line.
"""

from collections.abc import Iterator

import numpy as np

from ..data.market_data import floor_to
from ..run.tick_chunks import run_starts, spans

# Bucket widths tried in turn, in minutes; past the last, the width doubles.
BUCKET_MINUTES = (1, 2, 3, 5, 10, 15, 30, 60, 120, 240)


def envelope_indices(times: np.ndarray, values: np.ndarray, max_points: int = 10_000) -> np.ndarray:
    """Sorted indices of the points to draw: all of them when there are at most max_points,
    else the lowest and highest of each time bucket of the narrowest width that keeps at most
    max_points, plus the first and the last point."""
    n = len(times)
    if n <= max_points:
        return np.arange(n)
    times, values = np.asarray(times), np.asarray(values)
    # Buckets are whole minutes: the widths are tried on the distinct minutes, not on every point.
    # Every full-length temporary would be a column's size, so the passes over the points go a
    # slice at a time.
    minute_first = run_starts(n, lambda s, e: floor_to(times[s:e], "m"))
    distinct = floor_to(times[minute_first], "m").view(np.int64)
    for width in _widths():
        opens = np.flatnonzero(np.r_[True, (distinct[1:] // width) != (distinct[:-1] // width)])
        if 2 * len(opens) + 2 <= max_points:
            break
    starts = minute_first[opens]
    lows = np.minimum.reduceat(values, starts)
    highs = np.maximum.reduceat(values, starts)
    # The first lowest and the last highest point of each bucket, found in one pass (no sort).
    low_at, low_of, high_at, high_of = [], [], [], []
    for s, e in spans(n):
        bucket = np.searchsorted(starts, np.arange(s, e), side="right") - 1
        part = values[s:e]
        at = np.flatnonzero(part == lows[bucket])
        at = at[_firsts(bucket[at])]
        low_at.append(at + s)
        low_of.append(bucket[at])
        at = np.flatnonzero(part == highs[bucket])
        at = at[_lasts(bucket[at])]
        high_at.append(at + s)
        high_of.append(bucket[at])
    # A bucket that runs over several slices was found in each: its first low and its last high.
    first_low = np.concatenate(low_at)[_firsts(np.concatenate(low_of))]
    last_high = np.concatenate(high_at)[_lasts(np.concatenate(high_of))]
    return np.unique(np.r_[first_low, last_high, 0, n - 1])


def _firsts(sorted_keys: np.ndarray) -> np.ndarray:
    """Mask of the first element of each run of equal keys."""
    return np.r_[True, sorted_keys[1:] != sorted_keys[:-1]] if len(sorted_keys) else np.zeros(0, dtype=bool)


def _lasts(sorted_keys: np.ndarray) -> np.ndarray:
    """Mask of the last element of each run of equal keys."""
    return np.r_[sorted_keys[1:] != sorted_keys[:-1], True] if len(sorted_keys) else np.zeros(0, dtype=bool)


def _widths() -> Iterator[int]:
    yield from BUCKET_MINUTES
    width = BUCKET_MINUTES[-1]
    while True:
        width *= 2
        yield width


def session_gaps(times: np.ndarray, min_gap_minutes: float = 10.0) -> list[tuple[np.datetime64, int]]:
    """(start, length in milliseconds) of each pause of at least min_gap_minutes between
    consecutive times: nights, weekends and long breaks, which a time axis can leave out."""
    if len(times) < 2:
        return []
    times = np.asarray(times)
    gaps: list[tuple[np.datetime64, int]] = []
    for s, e in spans(len(times) - 1):  # a slice at a time: the steps of a long series are a column's size
        ms = times[s : e + 1].astype("M8[ms]").astype(np.int64)
        step = np.diff(ms)
        # The pause starts just after one tick and ends just before the next, so neither is hidden.
        gaps += [
            (np.datetime64(int(ms[i]) + 1, "ms"), int(step[i]) - 2)
            for i in np.flatnonzero(step >= min_gap_minutes * 60_000)
        ]
    return gaps


def histogram_bins(count: int) -> int:
    """Bins for a histogram of count values: about twice the square root, from 5 to 40, so that a
    few days do not make a comb and a year does not make a block."""
    return max(5, min(40, round(2 * count**0.5)))
