"""The row rules of row_rules, checked a whole column at a time.

Each check gives the index of the first row that breaks any rule, or None;
the message for that row comes from row_rules, so both agree by construction.
Numbers that could not be read are NaN here, which every rule rejects.

Times are read from text in numpy for the usual fixed layouts
(YYYY-MM-DD[ T]HH:MM[:SS[.fff|.ffffff]]); any other text goes through the
same parser as the row rules, one row at a time.
"""

import numpy as np
import pyarrow as pa

from .row_rules import parse_time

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


def _number(d, start, count):
    value = np.zeros(len(d), dtype=np.int64)
    for k in range(start, start + count):
        value = value * 10 + d[:, k]
    return value


def _fixed_layout_times(matrix):
    """(times, ok) for rows of one fixed length; ok is False where the row does not fit the layout."""
    length = matrix.shape[1]
    digit_at, seps = _LAYOUTS[length]
    d = matrix[:, digit_at].astype(np.int64) - 48
    ok = ((d >= 0) & (d <= 9)).all(axis=1)
    for at, allowed in seps.items():
        col = matrix[:, at]
        fits = col == allowed[0]
        for b in allowed[1:]:
            fits |= col == b
        ok &= fits
    year, month, day = _number(d, 0, 4), _number(d, 4, 2), _number(d, 6, 2)
    hour, minute = _number(d, 8, 2), _number(d, 10, 2)
    second = _number(d, 12, 2) if length >= 19 else 0
    fraction = _number(d, 14, length - 20) * (10 ** (26 - length)) if length >= 23 else 0
    ok &= (year >= 1) & (month >= 1) & (month <= 12) & (day >= 1) & (hour <= 23) & (minute <= 59)
    ok &= second <= 59 if length >= 19 else True
    months = np.where(ok, (year - 1970) * 12 + (month - 1), 0)
    first_day = months.astype("M8[M]").astype("M8[D]")
    month_days = ((months + 1).astype("M8[M]").astype("M8[D]") - first_day).astype(np.int64)
    ok &= day <= month_days
    micro = (first_day.astype("M8[us]").astype(np.int64) + (np.where(ok, day, 1) - 1) * 86_400_000_000
             + hour * _US["h"] + minute * _US["m"] + second * _US["s"] + fraction)
    return micro, ok


def _string_chunk_times(chunk, times, ok, at):
    n = len(chunk)
    if n == 0:
        return
    if chunk.type == pa.large_string():
        offset_type = np.int64
    else:
        offset_type = np.int32
    _, offsets_buf, data_buf = chunk.buffers()
    offsets = np.frombuffer(offsets_buf, dtype=offset_type)[chunk.offset: chunk.offset + n + 1].astype(np.int64)
    data = np.frombuffer(data_buf, dtype=np.uint8) if data_buf is not None else np.zeros(0, np.uint8)
    lengths = np.diff(offsets)
    nulls = chunk.is_null().to_numpy(zero_copy_only=False) if chunk.null_count else None
    for length in np.unique(lengths):
        rows = np.flatnonzero(lengths == length)
        if nulls is not None:
            rows = rows[~nulls[rows]]
        if length in _LAYOUTS and len(rows):
            if len(rows) == n:
                matrix = data[offsets[0]: offsets[-1]].reshape(n, length)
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


def times_from_text(column):
    """(datetime64[us] array, ok mask) from a pyarrow string column; NaT where not ok."""
    chunks = column.chunks if isinstance(column, pa.ChunkedArray) else [column]
    n = sum(len(c) for c in chunks)
    times = np.full(n, np.iinfo(np.int64).min, dtype=np.int64)
    ok = np.zeros(n, dtype=bool)
    at = 0
    for chunk in chunks:
        _string_chunk_times(chunk, times, ok, at)
        at += len(chunk)
    return times.view("M8[us]"), ok


def _first(mask):
    if len(mask) == 0:
        return None
    i = int(np.argmax(mask))
    return i if mask[i] else None


def _earliest(*candidates):
    found = [c for c in candidates if c is not None]
    return min(found) if found else None


def _bad_number(values, positive):
    return ~(np.isfinite(values) & ((values > 0) if positive else (values >= 0)))


def first_tick_fault(times, time_ok, last_price, volume, bid=None, ask=None):
    """Index of the first tick row the row rules reject, or None."""
    bad = ~time_ok
    bad[1:] |= times[1:] < times[:-1]
    bad |= _bad_number(last_price, True)
    bad |= _bad_number(volume, False)
    for quote in (bid, ask):
        if quote is not None:
            bad |= _bad_number(quote, False)
    return _first(bad)


def first_bar_fault(times, time_ok, open_, high, low, close, volume):
    """Index of the first bar row the row rules reject, or None."""
    bad = ~time_ok
    bad |= times.view(np.int64) % _US["m"] != 0
    bad[1:] |= times[1:] <= times[:-1]
    for price in (open_, high, low, close):
        bad |= _bad_number(price, True)
    with np.errstate(invalid="ignore"):
        bad |= high < np.maximum(np.maximum(open_, close), low)
        bad |= low > np.minimum(open_, close)
    bad |= _bad_number(volume, False)
    return _first(bad)
