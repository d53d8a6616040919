"""Reads tick and one-minute bar Parquet files: the same columns as the CSV forms, the same rules.

The columns' names tell ticks from bars as a CSV header does. Times may be
a timestamp column without a time zone, a date column, or text as in a CSV
file; numbers any integer or floating column, or text. A fault is a
DataError naming the file, the row (1 is the first row of data) and the
column, with the reason the row rules give.
"""

import os
from collections.abc import Callable
from pathlib import Path
from typing import NoReturn

import numpy as np
import pyarrow as pa
import pyarrow.compute  # noqa: F401 (loaded here rather than on the first cast)
import pyarrow.parquet as pq

from ..errors import DataError
from .column_checks import times_from_text
from .csv_loader import _float_column, _market_data, series_from_columns
from .market_data import MarketData
from .row_rules import columns_of, no_rows, read_rows

_Text = Callable[[int], "str | None"]  # the text of row i of a column, None for a null


def _table(path: Path) -> pa.Table:
    try:
        # One file read as such: read_table would go through pyarrow's dataset layer, whose import
        # brings in pandas (seconds on a busy machine) for nothing a single file needs.
        with pq.ParquetFile(path) as file:
            return file.read()
    except FileNotFoundError as exc:
        raise DataError(path, None, f"cannot open: {exc.strerror or exc}") from None
    except (OSError, pa.ArrowException) as exc:
        raise DataError(path, None, f"not a readable Parquet file ({' '.join(str(exc).split())})") from None


_PLAIN = {pa.int64(): np.dtype(np.int64), pa.float64(): np.dtype(np.float64)}


def _numpy(chunk: pa.Array) -> np.ndarray:
    # An int64 or float64 chunk without nulls is read from its buffer as it is (no copy):
    # pyarrow's own to_numpy goes through its pandas layer, and so imports pandas (seconds).
    dtype = _PLAIN.get(chunk.type)
    if dtype is not None and chunk.null_count == 0:
        return np.frombuffer(chunk.buffers()[1], dtype=dtype, count=len(chunk), offset=chunk.offset * dtype.itemsize)
    return chunk.to_numpy(zero_copy_only=False)


def _concatenated(column: pa.ChunkedArray) -> np.ndarray:
    """One numpy array of a chunked column without nulls."""
    chunks = [_numpy(c) for c in column.chunks]
    if len(chunks) == 1:
        return chunks[0]
    return np.concatenate(chunks) if chunks else column.to_numpy()


def _time_column(path: Path, column: pa.ChunkedArray) -> tuple[np.ndarray, np.ndarray, _Text]:
    """(datetime64[us] array, ok mask, text of row i or None) for the datetime column."""
    kind = column.type
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        times, ok = times_from_text(column)
        return times, ok, lambda i: column[i].as_py()
    if pa.types.is_timestamp(kind) and kind.tz is not None:
        raise DataError(
            path, None, f"column 'datetime': times have a time zone ({kind.tz}); write local times without one", row=1
        )
    if not pa.types.is_date(kind) and not pa.types.is_timestamp(kind):
        raise DataError(path, None, f"column 'datetime' holds {kind}, not times")
    _check_calendar(path, column)
    try:
        micro = column.cast(pa.timestamp("us"))
    except pa.ArrowInvalid:
        # Within the calendar (checked above) a cast to microseconds can fail only by losing digits.
        counts = column.cast(pa.int64()).fill_null(0).to_numpy()
        row = int(np.flatnonzero(counts % 1000)[0]) + 1
        raise DataError(path, None, "column 'datetime': a time finer than a microsecond", row=row) from None
    # As microsecond counts: pyarrow hands timestamps to numpy through pandas, an import of seconds.
    counts = micro.cast(pa.int64())
    if micro.null_count == 0:
        times = _concatenated(counts).view("M8[us]")
        ok = np.ones(len(times), dtype=bool)
    else:
        ok = ~micro.is_null().to_numpy(zero_copy_only=False)
        times = np.where(ok, counts.fill_null(0).to_numpy().view("M8[us]"), np.datetime64("NaT"))
    return times, ok, lambda i: None if not micro[i].is_valid else str(micro[i].as_py())


# The times a run can hold (those of Python's datetime), as counts of each unit a column may have.
FIRST_TIME, LAST_TIME = "0001-01-01 00:00:00", "9999-12-31 23:59:59.999999"
_FIRST_US, _LAST_US = -62_135_596_800_000_000, 253_402_300_799_999_999  # from 1970-01-01, in microseconds
_UNIT_US = {"s": 1_000_000, "ms": 1_000, "us": 1, "D": 86_400_000_000}


def _check_calendar(path: Path, column: pa.ChunkedArray) -> None:
    """Refuses, naming the row, a time outside FIRST_TIME..LAST_TIME; a count of seconds can reach the
    year 146,000,000, where neither a cast to microseconds nor a datetime goes."""
    kind = column.type
    if pa.types.is_date32(kind):
        unit, counts = "D", column.cast(pa.int32()).cast(pa.int64())
    elif pa.types.is_date64(kind):
        unit, counts = "ms", column.cast(pa.int64())
    else:
        unit, counts = kind.unit, column.cast(pa.int64())
    size = _UNIT_US.get(unit)
    if size is None:  # nanoseconds: an int64 of them spans 1677 to 2262, inside the calendar
        return
    first, last = -(-_FIRST_US // size), _LAST_US // size
    values = _concatenated(counts.fill_null(0)) if counts.null_count else _concatenated(counts)
    outside = np.flatnonzero((values < first) | (values > last))
    if len(outside) == 0:
        return
    row = int(outside[0])
    text = str(values[row : row + 1].astype(np.int64).view(f"M8[{unit}]")[0]).replace("T", " ")
    raise DataError(
        path,
        None,
        f"column 'datetime': {text!r} is outside the times that can be read, {FIRST_TIME} to {LAST_TIME}",
        row=row + 1,
    )


def _integer_text(value: int) -> str:
    """An integer as the messages show it: as its float where a float holds it exactly, else its digits."""
    return repr(float(value)) if abs(value) <= 2**53 - 1 else str(value)


def _number_column(path: Path, name: str, column: pa.ChunkedArray) -> tuple[np.ndarray, _Text]:
    """(float64 array, text of row i or None)."""
    kind = column.type
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return _float_column(column.fill_null("")), lambda i: column[i].as_py()
    if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_decimal(kind):
        # Not a checked cast: integers beyond 2**53 (int64, uint64) become the nearest float, which
        # the row rules then refuse as beyond the limit of their column, naming the row.
        values = column if pa.types.is_float64(kind) else column.cast(pa.float64(), safe=False)
        values = values.fill_null(np.nan) if values.null_count else values
        values = _concatenated(values)
        if pa.types.is_integer(kind):
            return values, lambda i: None if not column[i].is_valid else _integer_text(column[i].as_py())
        return values, lambda i: None if not column[i].is_valid else repr(float(values[i]))
    raise DataError(path, None, f"column {name!r} holds {kind}, not numbers")


def read_parquet_file(path: str | os.PathLike[str]) -> MarketData:
    path = Path(path)
    table = _table(path)
    original = table.column_names
    names = [n.strip().lower() for n in original]
    kind, columns = columns_of(path, names, line=None, what="column set")
    if table.num_rows == 0:
        raise no_rows(path)
    arrays, texts = {}, {}
    for name, i in columns.items():
        column = table.column(i)
        if name == "datetime":
            arrays["datetime_us"], arrays["datetime_ok"], texts[name] = _time_column(path, column)
        else:
            arrays[name], texts[name] = _number_column(path, name, column)
    series, fault = series_from_columns(str(path), kind, arrays)
    if fault is not None:
        _raise_row_fault(path, kind, columns, texts, fault)
    return _market_data(series, tuple(n for i, n in enumerate(names) if i not in columns.values()))


def _raise_row_fault(path: Path, kind: str, columns: dict[str, int], texts: dict[str, _Text], fault: int) -> NoReturn:
    order = list(columns)
    width = max(columns.values()) + 1
    rows = []
    for i in range(max(fault - 1, 0), fault + 1):
        fields = [""] * width
        for name in order:
            text = texts[name](i)
            if text is None:
                raise DataError(path, None, f"column {name!r}: no value", row=i + 1)
            fields[columns[name]] = text
        rows.append((i + 1, fields))
    try:
        read_rows(path, kind, rows, columns)
    except DataError as exc:
        raise DataError(path, None, exc.reason, row=exc.line) from None
    raise AssertionError(f"{path}: the column checks reject row {fault + 1}, the row rules accept it")
