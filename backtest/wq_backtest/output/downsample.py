"""Thins long tick series for drawing without losing what the eye looks for; sizes for charts.

A chart of a million ticks is slow and no clearer than one of a few thousand
points, as long as the thinning keeps the highs and lows: each time bucket
gives its lowest and its highest point, in the order they came, so spikes stay
visible and a fill at a bucket's extreme still sits on the line.
"""

from collections.abc import Iterator

import numpy as np

# Bucket widths tried in turn, in minutes; past the last, the width doubles.
BUCKET_MINUTES = (1, 2, 3, 5, 10, 15, 30, 60, 120, 240)


def envelope_indices(times: np.ndarray, values: np.ndarray, max_points: int = 10_000) -> np.ndarray:
    """Sorted indices of the points to draw: all of them when there are at most max_points,
    else the lowest and highest of each time bucket of the narrowest width that keeps at most
    max_points, plus the first and the last point."""
    n = len(times)
    if n <= max_points:
        return np.arange(n)
    minutes = times.astype("M8[m]").astype(np.int64)
    # Buckets are whole minutes: the widths are tried on the distinct minutes, not on every point.
    minute_first = np.flatnonzero(np.r_[True, minutes[1:] != minutes[:-1]])
    distinct = minutes[minute_first]
    del minutes  # the temporaries below are kept few and small: each full-length one is a column's size
    for width in _widths():
        opens = np.flatnonzero(np.r_[True, (distinct[1:] // width) != (distinct[:-1] // width)])
        if 2 * len(opens) + 2 <= max_points:
            break
    starts = minute_first[opens]
    bucket_no = np.zeros(n, dtype=np.int32)
    bucket_no[starts[1:]] = 1
    np.cumsum(bucket_no, out=bucket_no)
    # The first lowest and the last highest point of each bucket, found in one pass each (no sort).
    at_low = np.flatnonzero(values == np.minimum.reduceat(values, starts)[bucket_no])
    at_high = np.flatnonzero(values == np.maximum.reduceat(values, starts)[bucket_no])
    first_low = at_low[np.r_[True, bucket_no[at_low][1:] != bucket_no[at_low][:-1]]]
    last_high = at_high[np.r_[bucket_no[at_high][1:] != bucket_no[at_high][:-1], True]]
    return np.unique(np.r_[first_low, last_high, 0, n - 1])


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
    ms = times.astype("M8[ms]").astype(np.int64)
    step = np.diff(ms)
    at = np.flatnonzero(step >= min_gap_minutes * 60_000)
    # The pause starts just after one tick and ends just before the next, so neither is hidden.
    return [(np.datetime64(int(ms[i]) + 1, "ms"), int(step[i]) - 2) for i in at]


def histogram_bins(count: int) -> int:
    """Bins for a histogram of count values: about twice the square root, from 5 to 40, so that a
    few days do not make a comb and a year does not make a block."""
    return max(5, min(40, round(2 * count**0.5)))
