"""Passes over tick columns a slice at a time, for the work done after a run.

A column of two million ticks is 16 MB; a whole-column expression such as
``equity - np.maximum.accumulate(equity)`` or ``times.astype("M8[m]")`` makes
one or more temporaries of that size, and a handful of them alive at once
outweigh what the run keeps. These helpers give the same values as the
whole-column expressions (the same operations on the same elements; maxima
are exact in any grouping) with temporaries of one slice.
"""

from collections.abc import Callable, Iterator

import numpy as np

CHUNK = 1 << 16  # elements of a slice: 512 KB of float64


def spans(n: int, size: int | None = None) -> Iterator[tuple[int, int]]:
    """(start, end) of consecutive slices of ``size`` (default CHUNK) covering range(n)."""
    size = size or CHUNK
    for start in range(0, n, size):
        yield start, min(start + size, n)


def run_starts(n: int, key: Callable[[int, int], np.ndarray]) -> np.ndarray:
    """Indices (int64) where a run of equal keys begins: 0, then every i whose key differs from
    the one before. ``key(start, end)`` gives the keys of elements start..end-1 (a minute or a
    day of the times, say)."""
    if n == 0:
        return np.empty(0, dtype=np.int64)
    found: list[np.ndarray] = [np.zeros(1, dtype=np.int64)]
    for start, end in spans(n - 1):
        k = key(start, end + 1)  # one element of overlap, for the pair across the slice boundary
        found.append(np.flatnonzero(k[1:] != k[:-1]).astype(np.int64) + (start + 1))
    return np.concatenate(found)


def falls(values: np.ndarray, start: float | None = None) -> np.ndarray:
    """values less their running peak (0 or negative), as float64: ``values -
    np.maximum.accumulate(values)``, or with ``start`` the peak before the first value
    (``values - np.maximum.accumulate(np.r_[start, values])[1:]``). One new array, the result."""
    v = np.asarray(values, dtype=np.float64)
    out = np.empty(len(v), dtype=np.float64)
    peak = None if start is None else np.float64(start)
    for s, e in spans(len(v)):
        part = out[s:e]
        np.maximum.accumulate(v[s:e], out=part)
        if peak is not None:
            np.maximum(part, peak, out=part)
        peak = part[-1]
        np.subtract(v[s:e], part, out=part)
    return out


def peak_at(values: np.ndarray, index: int, start: float | None = None) -> float:
    """The running peak of values at ``index`` (with ``start`` before the first value), as falls()
    subtracts it there."""
    top = np.max(values[: index + 1])
    return float(top if start is None else np.maximum(np.float64(start), top))
