"""The numbers report.html draws, prepared once when it is written: the tick columns packed small,
candles at several bar sizes (the levels of detail the page switches between as the view
changes), the recorded strategy variables, fills, round trips and the balance.

Packing: every column is one entry of a binary block that is gzip-compressed and base64-encoded
into the page; the page inflates it with the browser's own DecompressionStream. The page holds two
such blocks: what its first drawing needs, and the ticks, which it inflates afterwards. Times are stored
as differences in milliseconds (int32), prices as differences in multiples of the price tick
(int32) when every price is such a multiple, which the page turns back into the same doubles
as the data to within a rounding of the last bit, else as float64. Differences of a tick series
are small and repeat, so they compress several times better than the values.
"""

import base64
import zlib
from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from ..data.market_data import floor_to
from ..run.tick_chunks import run_starts, spans

# Candle sizes, in one-minute bars of a trading day; the last level is one candle a day.
LEVEL_MINUTES = (1, 5, 15, 60, 240)


def ms(times: ArrayLike) -> np.ndarray:
    # One new array: the millisecond times seen as the integers they are, not copied again.
    return floor_to(np.asarray(times, dtype="M8[us]"), "ms").view(np.int64)


class MsTimes:
    """Times as ms() gives them, converted where they are read (a slice, an index, a selection):
    the milliseconds of every tick at once would be one more column of its size."""

    def __init__(self, times: ArrayLike) -> None:
        self.times = np.asarray(times)

    def __len__(self) -> int:
        return len(self.times)

    def __getitem__(self, key: Any) -> np.ndarray:
        return ms(self.times[key])


def _exact_steps(v: np.ndarray, quantum: float) -> Iterator[np.ndarray] | None:
    """int32 differences of v in multiples of quantum (the first from 0), a slice at a time, when
    every value is such a multiple, finite and within int32 steps; else None. The whole column is
    checked before any slice is given, and the slices are made one at a time as they are read, so
    that neither the checks nor the steps ever stand beside a column of millions of ticks."""
    for s, e in spans(len(v)):
        if _whole_steps(v[s:e], quantum) is None:
            return None
    return _steps_of(v, quantum)


def _steps_of(v: np.ndarray, quantum: float) -> Iterator[np.ndarray]:
    before = 0
    for s, e in spans(len(v)):
        whole = _whole_steps(v[s:e], quantum)
        assert whole is not None  # checked by _exact_steps
        yield np.diff(whole, prepend=before).astype(np.int32)
        before = int(whole[-1])


def _whole_steps(part: np.ndarray, quantum: float) -> np.ndarray | None:
    """The values of ``part`` as whole multiples of quantum (int64), or None if one is not."""
    if not np.all(np.isfinite(part)):
        return None
    steps = np.rint(part / quantum)
    if not (
        np.all(np.abs(steps * quantum - part) <= 1e-9 * np.maximum(1.0, np.abs(part))) and np.all(np.abs(steps) < 2**31)
    ):
        return None
    return steps.astype(np.int64)


class Packer:
    """Collects named columns into one compressed block; ``spec`` tells the page how to read each."""

    def __init__(self) -> None:
        # Each column is compressed as it comes: the block never holds the columns themselves, each
        # as large as the ticks.
        self.packed = zlib.compressobj(1, zlib.DEFLATED, 31)  # gzip framing, which DecompressionStream reads
        self.pieces: list[bytes] = []
        self.spec: list = []
        self.offset = 0

    def _add(self, name: str, kind: str, array: np.ndarray, **extra: Any) -> None:
        self._add_parts(name, kind, len(array), [array], **extra)

    def _add_parts(self, name: str, kind: str, count: int, parts: Iterable[np.ndarray], **extra: Any) -> None:
        """One column given as consecutive parts, compressed as they come (each part may be made
        only when it is asked for)."""
        self.spec.append(dict(name=name, kind=kind, offset=self.offset, count=count, **extra))
        for part in parts:
            raw = np.ascontiguousarray(part)
            self.pieces.append(self.packed.compress(raw.data.cast("B")))
            self.offset += raw.nbytes

    def times(self, name: str, values_ms: "ArrayLike | MsTimes") -> None:
        """Milliseconds as int32 differences; the first value is kept as a double."""
        v = values_ms if isinstance(values_ms, MsTimes) else np.asarray(values_ms, dtype=np.int64)
        if len(v) == 0:
            self._add(name, "f8", np.empty(0))
            return
        # The widest step, then the steps themselves, a slice at a time: the differences of a long
        # column would be two more of its size.
        steps = list(spans(len(v) - 1))
        if any(_outside_int32(np.diff(v[s : e + 1])) for s, e in steps):
            self._add_parts(name, "f8", len(v), (v[s:e].astype(np.float64) for s, e in spans(len(v))))
            return
        self._add_parts(
            name, "dt", len(v) - 1, (np.diff(v[s : e + 1]).astype(np.int32) for s, e in steps), first=float(v[0])
        )

    def prices(self, name: str, values: ArrayLike, quantum: float | None) -> None:
        """Prices as int32 differences of multiples of quantum when that is exact, else float64."""
        v = np.asarray(values, dtype=np.float64)
        if quantum and quantum > 0 and len(v):
            steps = _exact_steps(v, quantum)
            if steps is not None:
                self._add_parts(name, "dq", len(v), steps, quantum=float(quantum))
                return
        self._add(name, "f8", v)

    def floats(self, name: str, values: ArrayLike, dtype: str = "f8") -> None:
        v = np.asarray(values)
        self._add_parts(name, dtype, len(v), (v[s:e].astype(dtype, copy=False) for s, e in spans(len(v))))

    def block(self) -> str:
        self.pieces.append(self.packed.flush())
        return base64.b64encode(b"".join(self.pieces)).decode("ascii")


def _outside_int32(d: np.ndarray) -> bool:
    return bool(len(d)) and bool(d.max() >= 2**31 or d.min() < -(2**31))


def traded_volume(running: ArrayLike) -> np.ndarray:
    """What each tick traded: the growth of the day's running volume (a drop, at a new day, adds 0)."""
    v = np.asarray(running, dtype=np.float64)
    if len(v) == 0:
        return v
    out = np.empty(len(v), dtype=np.float64)
    out[0] = 0.0
    for s, e in spans(len(v) - 1):  # a slice at a time: the differences would be a column's size
        grown = out[s + 1 : e + 1]
        np.subtract(v[s + 1 : e + 1], v[s:e], out=grown)
        np.maximum(grown, 0.0, out=grown)
    return out


def candle_levels(
    t_ms: "np.ndarray | MsTimes", prices: np.ndarray, volume: np.ndarray
) -> list[tuple[str, dict[str, np.ndarray]]]:
    """[(label, columns)] of candles: groups of N consecutive one-minute bars within a trading day
    for each N of LEVEL_MINUTES, then one a day. A candle is placed at the time of its first tick,
    which always lies in trading time (a clock-aligned start can fall in a break the axis leaves
    out). The one-minute candles come from the ticks, the larger ones from those."""
    n = len(t_ms)
    if n == 0:
        return []
    first = run_starts(n, lambda s, e: t_ms[s:e] // 60_000)  # the ticks' minutes, a slice at a time
    last = np.r_[first[1:], n] - 1
    one = dict(
        t=t_ms[first],
        o=prices[first],
        h=np.maximum.reduceat(prices, first),
        l=np.minimum.reduceat(prices, first),
        c=prices[last],
        v=np.add.reduceat(volume, first),
    )
    day = one["t"] // 86_400_000
    new_day = np.r_[True, day[1:] != day[:-1]]
    day_no = np.cumsum(new_day) - 1
    in_day = np.arange(len(day)) - np.flatnonzero(new_day)[day_no]  # the bar's place in its day
    groups = [(f"{m} min" if m < 60 else f"{m // 60} h", day_no * 100_000 + in_day // m) for m in LEVEL_MINUTES]
    groups.append(("1 day", day_no))
    levels = []
    for label, key in groups:
        if label == "1 min":
            levels.append((label, one))
            continue
        at = np.flatnonzero(np.r_[True, key[1:] != key[:-1]])
        end = np.r_[at[1:], len(key)] - 1
        levels.append(
            (
                label,
                dict(
                    t=one["t"][at],
                    o=one["o"][at],
                    h=np.maximum.reduceat(one["h"], at),
                    l=np.minimum.reduceat(one["l"], at),
                    c=one["c"][end],
                    v=np.add.reduceat(one["v"], at),
                ),
            )
        )
    return levels
