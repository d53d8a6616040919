"""The row rules of row_rules, checked a whole column at a time.

Each check gives the index of the first row that breaks any rule, or None;
the message for that row comes from row_rules, so both agree by construction.
Numbers that could not be read are NaN here, which every rule rejects.

Times are read from text in numpy for the usual fixed layouts
(YYYY-MM-DD[ T]HH:MM[:SS[.fff|.ffffff]]); any other text goes through the
same parser as the row rules, one row at a time.
"""

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import pyarrow as pa

from .row_rules import MAX_PRICE, MAX_VOLUME, parse_time

# length -> (positions of digits, {position: allowed bytes})
_DATE_DIGITS = (0, 1, 2, 3, 5, 6, 8, 9)
_LAYOUTS = {}
for _length, _extra in ((16, ()), (19, (17, 18)), (23, (17, 18, 20, 21, 22)), (26, (17, 18, 20, 21, 22, 23, 24, 25))):
    _seps = {4: b"-", 7: b"-", 10: b" T", 13: b":"}
    if _length >= 19:
        _seps[16] = b":"
    if _length >= 23:
        _seps[19] = b"."
    _LAYOUTS[_length] = (_DATE_DIGITS + (11, 12, 14, 15) + _extra, _seps)

_US = {"s": 1_000_000, "m": 60_000_000, "h": 3_600_000_000}


_MONTH_DAYS = np.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31], dtype=np.int64)


def _number(d: np.ndarray, start: int, count: int) -> np.ndarray:
    value = d[:, start].astype(np.int64)
    for k in range(start + 1, start + count):
        value *= 10
        value += d[:, k]
    return value


def _days_since_1970(year: np.ndarray, month: np.ndarray, day: np.ndarray) -> np.ndarray:
    """Days from 1970-01-01 of valid proleptic Gregorian dates (civil-from-days, inverted)."""
    y = year - (month <= 2)
    era = np.floor_divide(y, 400)
    yoe = y - era * 400
    mp = (month + 9) % 12
    doy = (153 * mp + 2) // 5 + day - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def _fixed_layout_times(matrix: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(microseconds since 1970, ok) for rows of one fixed length; ok is False where a row does not fit."""
    length = matrix.shape[1]
    digit_at, seps = _LAYOUTS[length]
    d = matrix[:, digit_at] - np.uint8(48)  # a byte that is no digit wraps past 9
    ok = (d <= 9).all(axis=1)
    for at, allowed in seps.items():
        col = matrix[:, at]
        fits = col == allowed[0]
        for b in allowed[1:]:
            fits |= col == b
        ok &= fits
    hour, minute = _number(d, 8, 2), _number(d, 10, 2)
    ok &= (hour <= 23) & (minute <= 59)
    # Rows of one day come together: the calendar work is done once per run of equal dates.
    date = _number(d, 0, 8)
    first = np.flatnonzero(np.r_[True, date[1:] != date[:-1]])
    year, month, day = date[first] // 10000, date[first] // 100 % 100, date[first] % 100
    valid = (year >= 1) & (month >= 1) & (month <= 12) & (day >= 1)
    month = np.where(valid, month, 1)
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    valid &= day <= _MONTH_DAYS[month] + (leap & (month == 2))
    run = np.diff(np.r_[first, len(date)])
    ok &= np.repeat(valid, run)
    micro = np.repeat(_days_since_1970(year, month, day) * 86_400_000_000, run)
    micro += hour * _US["h"] + minute * _US["m"]
    if length >= 19:
        second = _number(d, 12, 2)
        ok &= second <= 59
        micro += second * _US["s"]
    if length >= 23:
        micro += _number(d, 14, length - 20) * (10 ** (26 - length))
    return micro, ok


def _string_chunk_times(chunk: pa.Array, times: np.ndarray, ok: np.ndarray, at: int) -> None:
    n = len(chunk)
    if n == 0:
        return
    if chunk.type == pa.large_string():
        offset_type: type[np.signedinteger[Any]] = np.int64
    else:
        offset_type = np.int32
    _, offsets_buf, data_buf = chunk.buffers()
    offsets = np.frombuffer(offsets_buf, dtype=offset_type)[chunk.offset : chunk.offset + n + 1].astype(np.int64)
    data = np.frombuffer(data_buf, dtype=np.uint8) if data_buf is not None else np.zeros(0, np.uint8)
    lengths = np.diff(offsets)
    nulls = chunk.is_null().to_numpy(zero_copy_only=False) if chunk.null_count else None
    for length in np.unique(lengths):
        rows = np.flatnonzero(lengths == length)
        if nulls is not None:
            rows = rows[~nulls[rows]]
        if length in _LAYOUTS and len(rows):
            if len(rows) == n:
                matrix: np.ndarray = data[offsets[0] : offsets[-1]].reshape(n, length)
            else:
                matrix = data[offsets[rows][:, None] + np.arange(length)]
            micro, fits = _fixed_layout_times(matrix)
            times[at + rows[fits]] = micro[fits]
            ok[at + rows[fits]] = True
            rows = rows[~fits]
        for i in rows:
            try:
                times[at + i] = np.datetime64(parse_time(chunk[int(i)].as_py()), "us").astype(np.int64)
                ok[at + i] = True
            except ValueError:
                pass


def times_from_text(column: "pa.ChunkedArray | pa.Array") -> tuple[np.ndarray, np.ndarray]:
    """(datetime64[us] array, ok mask) from a pyarrow string column; NaT where not ok."""
    chunks = column.chunks if isinstance(column, pa.ChunkedArray) else [column]
    n = sum(len(c) for c in chunks)
    times = np.full(n, np.iinfo(np.int64).min, dtype=np.int64)
    ok = np.zeros(n, dtype=bool)
    starts = np.cumsum([0] + [len(c) for c in chunks])[:-1].tolist()
    if len(chunks) > 1:  # numpy lets go of the GIL in these loops: chunks are read side by side
        with ThreadPoolExecutor(max_workers=min(len(chunks), os.cpu_count() or 1, 8)) as pool:
            list(pool.map(lambda job: _string_chunk_times(job[0], times, ok, job[1]), zip(chunks, starts)))
    else:
        for chunk, at in zip(chunks, starts):
            _string_chunk_times(chunk, times, ok, at)
    return times.view("M8[us]"), ok


def _first(mask: np.ndarray) -> int | None:
    if len(mask) == 0:
        return None
    i = int(np.argmax(mask))
    return i if mask[i] else None


def _bad_number(values: np.ndarray, positive: bool, limit: float = MAX_PRICE) -> np.ndarray:
    # NaN fails both comparisons; +inf fails the second, -inf the first.
    good = (values > 0) if positive else (values >= 0)
    good &= values <= limit
    return ~good


def first_tick_fault(
    times: np.ndarray,
    time_ok: np.ndarray,
    last_price: np.ndarray,
    volume: np.ndarray,
    bid: np.ndarray | None = None,
    ask: np.ndarray | None = None,
) -> int | None:
    """Index of the first tick row the row rules reject, or None."""
    bad = ~time_ok
    bad[1:] |= times[1:] < times[:-1]
    bad |= _bad_number(last_price, True)
    bad |= _bad_number(volume, False, MAX_VOLUME)
    for quote in (bid, ask):
        if quote is not None:
            bad |= _bad_number(quote, False)
    return _first(bad)


def first_bar_fault(
    times: np.ndarray,
    time_ok: np.ndarray,
    open_: np.ndarray,
    high: np.ndarray,
    low: np.ndarray,
    close: np.ndarray,
    volume: np.ndarray,
) -> int | None:
    """Index of the first bar row the row rules reject, or None."""
    bad = ~time_ok
    bad |= times.view(np.int64) % _US["m"] != 0
    bad[1:] |= times[1:] <= times[:-1]
    for price in (open_, high, low, close):
        bad |= _bad_number(price, True)
    with np.errstate(invalid="ignore"):
        bad |= high < np.maximum(np.maximum(open_, close), low)
        bad |= low > np.minimum(open_, close)
    bad |= _bad_number(volume, False, MAX_VOLUME)
    return _first(bad)
