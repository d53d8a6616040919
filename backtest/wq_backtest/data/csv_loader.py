"""Reads tick and one-minute bar CSV files; the header says which kind a file is.

Tick file:  datetime,last_price,volume[,bid_price_1,ask_price_1]
            (volume is the trading day's running total, as in TickData)
Bar file:   datetime,open,high,low,close,volume
            (datetime is the start of the bar's minute)

Columns may come in any order; other columns are ignored and reported back.
Times are "YYYY-MM-DD HH:MM[:SS[.ffffff]]" (a "T" separator works too), local
exchange time without a zone. A file ending in .gz is read through gzip.
Every fault is a DataError naming the file, the line and what is wrong: no
row is skipped or repaired, and rows must be in time order.

How: the file is read whole as bytes and handed to pyarrow's CSV reader with
the numbers typed; the rules are then checked a column at a time. If
anything is off, a careful pass over the same bytes finds the first fault in
file order (a read fault, a blank line inside the data, a wrong field count,
or the first row a rule rejects) and reports it with the message the row
rules give. Files with quoted fields or lone carriage returns, where bytes
and lines do not map simply, are read row by row by the row rules.
"""

import csv
import functools
import gzip
import io
import os
import zlib
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn

import numpy as np
import pyarrow as pa
import pyarrow.compute  # noqa: F401 (loaded here rather than on the first cast)
import pyarrow.csv as pacsv

from ..errors import DataError
from .bar_replay import replay_bars
from .bounds import MAX_LINE_BYTES, MAX_STREAM_BYTES, NulByte, TooLarge, is_stream, read_limited
from .column_checks import first_bar_fault, first_tick_fault, times_from_text
from .market_data import BarSeries, MarketData, TickSeries
from .row_rules import BAR_COLUMNS, BAR_HEADER, QUOTE_COLUMNS, TICK_COLUMNS, TICK_HEADER, columns_of, no_rows, read_rows  # noqa: F401 (importable from here as before)

if TYPE_CHECKING:
    import _csv

_BOM = b"\xef\xbb\xbf"
# The csv module's own bound on a field (128 KiB) would stop quoted files below the line bound.
csv.field_size_limit(max(csv.field_size_limit(), MAX_LINE_BYTES))
_WHITESPACE = b" \t\r\n\x0b\x0c"


def read_bytes(path: str | os.PathLike[str]) -> bytes:
    """The file's bytes without a UTF-8 byte order mark."""
    path = Path(path)
    try:
        if path.suffix == ".gz":
            with gzip.open(path, "rb") as stream:
                raw = read_limited(stream, MAX_STREAM_BYTES, "the content of the .gz file", refuse_nul=False)
        elif is_stream(path):
            with open(path, "rb") as stream:
                raw = read_limited(stream, MAX_STREAM_BYTES, "this device or pipe")
        else:
            raw = path.read_bytes()
    except NulByte as exc:  # a device such as /dev/zero: refused without reading on
        raise DataError(path, exc.line, "holds a NUL byte: this is not a text CSV file") from None
    except TooLarge as exc:
        raise DataError(path, None, str(exc)) from None
    except (FileNotFoundError, IsADirectoryError, PermissionError) as exc:
        raise DataError(path, None, f"cannot open: {exc.strerror or exc}") from None
    except (OSError, EOFError, zlib.error) as exc:  # a truncated or corrupt .gz shows up here
        raise DataError(path, None, f"cannot read: {exc}") from None
    if raw[: len(_BOM)] == _BOM:
        raw = raw[len(_BOM) :]
    return raw


def read_csv_file(
    path: str | os.PathLike[str], raw: bytes | None = None, reread: Callable[[], bytes] | None = None
) -> MarketData:
    """Reads and checks one CSV file (no cache).

    ``raw``, when given, is the text to read in place of the file's bytes (the
    data adapter's rewrite of the file), and ``reread`` gives it again for the
    careful pass; messages still name ``path``.
    """
    path = Path(path)
    if raw is None:
        raw = read_bytes(path)
        reread = functools.partial(read_bytes, path)
    elif reread is None:
        # Nothing can give the text again, so the careful pass gets the same bytes (bytes() of a
        # bytes object is that object: this keeps it, it does not copy it).
        reread = functools.partial(bytes, raw)
    if not raw:
        raise DataError(path, None, f"empty file; expected a header: {TICK_HEADER} or {BAR_HEADER}")
    # Quotes in the header are common and harmless; in the data they take the row-by-row reader.
    if raw.find(b'"', max(raw.find(b"\n"), 0)) >= 0 or _lone_carriage_return(raw):
        return _read_row_by_row(path, raw)
    held = [raw]
    del raw  # _read_fast lets go of the bytes once pyarrow has them, to keep the peak memory down
    fast = _read_fast(path, held)
    if fast is not None:
        return fast
    return _read_carefully(path, held[0] if held else reread())


def _lone_carriage_return(raw: bytes) -> bool:
    if raw.find(b"\r") < 0:
        return False
    buffer = np.frombuffer(raw, dtype=np.uint8)
    at = np.flatnonzero(buffer == 13) + 1
    return bool(len(at)) and (at[-1] >= len(buffer) or bool((buffer[at[at < len(buffer)]] != 10).any()))


def _market_data(series: TickSeries | BarSeries, ignored: tuple[str, ...]) -> MarketData:
    """A file's market data: a tick file's ticks, or a bar file's bars and the ticks replayed from them."""
    if isinstance(series, TickSeries):
        return MarketData(ticks=series, ignored_columns=ignored)
    return MarketData(ticks=replay_bars(series), bars=series, ignored_columns=ignored)


def _header(path: Path, raw: bytes) -> tuple[list[str], str, dict[str, int], int]:
    """(names, kind, columns, end of the header line in raw) from the first line."""
    end = raw.find(b"\n")
    end = len(raw) if end < 0 else end
    first = raw[:end].rstrip(b"\r")
    try:
        text = first.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise DataError(path, 1, f"not a UTF-8 text file ({exc.reason})") from None
    if "\x00" in text:
        raise DataError(path, 1, "holds a NUL byte: this is not a text CSV file")
    try:
        header = next(csv.reader([text]), [])
    except csv.Error as exc:
        raise DataError(path, 1, f"not a readable CSV header ({exc})") from None
    names = [h.strip().lower() for h in header]
    kind, columns = columns_of(path, names)
    return names, kind, columns, end


def _ignored(names: Sequence[str], columns: Mapping[str, int]) -> tuple[str, ...]:
    return tuple(n for i, n in enumerate(names) if i not in columns.values())


def _arrow_read(
    body: bytes | memoryview, names: Sequence[str], columns: Mapping[str, int], numbers_typed: bool
) -> pa.Table:
    wanted = [names[i] for i in columns.values()]
    number = pa.float64() if numbers_typed else pa.string()
    types = {name: (pa.string() if name == "datetime" else number) for name in wanted}
    return pacsv.read_csv(
        pa.BufferReader(pa.py_buffer(body)),
        read_options=pacsv.ReadOptions(column_names=names, block_size=1 << 23),
        parse_options=pacsv.ParseOptions(
            quote_char=False, double_quote=False, escape_char=False, newlines_in_values=False, ignore_empty_lines=False
        ),
        convert_options=pacsv.ConvertOptions(
            column_types=types,
            include_columns=wanted,
            null_values=[],
            strings_can_be_null=False,
            quoted_strings_can_be_null=False,
            check_utf8=False,
        ),
    )


def _float_column(column: "pa.ChunkedArray | pa.Array") -> np.ndarray:
    """float64 numpy array of a column; text that is not a number becomes NaN (the rules reject it)."""
    if pa.types.is_floating(column.type) or pa.types.is_integer(column.type):
        chunks = [c.to_numpy(zero_copy_only=False) for c in column.chunks] if hasattr(column, "chunks") else None
        if chunks and column.null_count == 0:
            return (chunks[0] if len(chunks) == 1 else np.concatenate(chunks)).astype(np.float64, copy=False)
        return column.to_numpy().astype(np.float64, copy=False)
    try:
        return column.cast(pa.float64()).to_numpy()
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        pass
    values = np.empty(len(column), dtype=np.float64)
    for i, text in enumerate(column.to_pylist()):
        try:
            values[i] = float(text)
        except (TypeError, ValueError):
            values[i] = np.nan
    return values


def series_from_columns(
    source: str, kind: str, table: Mapping[str, np.ndarray]
) -> tuple[TickSeries | BarSeries, int | None]:
    """(series, index of the first row a rule rejects or None) from a table of the used columns."""
    times, time_ok = table["datetime_us"], table["datetime_ok"]
    if kind == "tick":
        price, volume = table["last_price"], table["volume"]
        bid, ask = table.get("bid_price_1"), table.get("ask_price_1")
        fault = first_tick_fault(times, time_ok, price, volume, bid, ask)
        return TickSeries(source, times, price, volume, bid, ask), fault
    cols = [table[n] for n in BAR_COLUMNS[1:]]
    fault = first_bar_fault(times, time_ok, *cols)
    return BarSeries(source, times, *cols), fault


def numpy_columns(table: pa.Table, wanted: Sequence[str]) -> dict[str, np.ndarray]:
    """Name -> numpy array for the used columns of an arrow table, times parsed."""
    out: dict[str, np.ndarray] = {}
    for name in wanted:
        column = table.column(name)
        if name == "datetime":
            out["datetime_us"], out["datetime_ok"] = times_from_text(column)
        else:
            out[name] = _float_column(column)
    return out


def _read_fast(path: Path, held: list[bytes]) -> MarketData | None:
    """MarketData if the file is clean and plain, else None (the careful pass then finds the fault).

    ``held`` is a list holding the bytes; it is emptied once they are parsed.
    """
    raw = held[0]
    if raw.find(b"\x00") >= 0:
        return None
    if not raw.isascii():
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            return None
    names, kind, columns, end = _header(path, raw)
    stop = len(raw)
    while stop > end and raw[stop - 1] in _WHITESPACE:  # trailing blank lines are no data
        stop -= 1
    if stop <= end + 1:
        raise no_rows(path)
    body = memoryview(raw)[end + 1 : stop]
    try:
        table = _arrow_read(body, names, columns, numbers_typed=True)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return None
    del raw, body
    held.clear()
    wanted = [names[i] for i in columns.values()]
    series, fault = series_from_columns(str(path), kind, numpy_columns(table, wanted))
    if fault is not None:
        return None
    return _market_data(series, _ignored(names, columns))


# ---- the careful pass -------------------------------------------------------


class _Lines:
    """Where each line of the raw bytes starts and ends (without its \\r\\n)."""

    def __init__(self, raw: bytes) -> None:
        buffer = np.frombuffer(raw, dtype=np.uint8)
        newlines = np.flatnonzero(buffer == 10)
        self.raw = raw
        self.start = np.r_[0, newlines + 1]
        self.end = np.r_[newlines, len(raw)]
        if len(raw) and raw.endswith(b"\n"):  # no line after the final newline
            self.start, self.end = self.start[:-1], self.end[:-1]
        has_cr = self.end > self.start
        has_cr[has_cr] = buffer[self.end[has_cr] - 1] == 13
        self.end = self.end - has_cr
        commas = np.flatnonzero(buffer == 44)
        self.commas: np.ndarray = np.asarray(np.searchsorted(commas, self.end) - np.searchsorted(commas, self.start))

    def __len__(self) -> int:
        return len(self.start)

    def text(self, i: int) -> str:
        return self.raw[self.start[i] : self.end[i]].decode("utf-8")

    def line_of_offset(self, offset: int) -> int:
        return int(np.searchsorted(self.start, offset, side="right"))  # 1-based


def _check_line_lengths(path: Path, lines: _Lines) -> None:
    long_lines = np.flatnonzero(lines.end - lines.start > MAX_LINE_BYTES)
    if len(long_lines):  # beyond what the reader takes (and what any row of data needs)
        i = int(long_lines[0])
        length = int(lines.end[i] - lines.start[i])
        raise DataError(path, i + 1, f"the line is {length:,} bytes long; a line may be at most {MAX_LINE_BYTES:,}")


def _read_carefully(path: Path, raw: bytes) -> MarketData:
    lines = _Lines(raw)
    _check_line_lengths(path, lines)
    names, kind, columns, _ = _header(path, raw)
    width = len(names)
    faults: list[tuple[int, int, str]] = []  # (order key: line reached, line reported, reason)

    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = lines.line_of_offset(exc.start)
        faults.append((line, line, f"not a UTF-8 text file ({exc.reason})"))
    nul = raw.find(b"\x00")
    if nul >= 0:
        line = lines.line_of_offset(nul)
        faults.append((line, line, "holds a NUL byte: this is not a text CSV file"))

    # Data lines are 2.. (index 1..). A comma-less line is blank if it is only white space.
    body = np.arange(1, len(lines))
    candidates = body[lines.commas[body] == 0]
    blank = np.zeros(len(lines), dtype=bool)
    for i in candidates:
        try:
            blank[i] = not lines.text(i).strip()
        except UnicodeDecodeError:
            blank[i] = False
    filled = np.flatnonzero(~blank[1:]) + 1
    if len(filled):
        last_filled = filled[-1]
        inner_blank = np.flatnonzero(blank[1:last_filled]) + 1
        if len(inner_blank):
            b = int(inner_blank[0])
            reached = int(filled[np.searchsorted(filled, b)])
            faults.append((reached + 1, b + 1, "blank line inside the data"))
        wrong = filled[lines.commas[filled] + 1 != width]
        if len(wrong):
            i = int(wrong[0])
            faults.append((i + 1, i + 1, f"expected {width} fields as in the header, found {lines.commas[i] + 1}"))
    first = min(faults) if faults else None
    stop = len(lines) if first is None else first[1] - 1  # index of the first line not to read as data
    if first is not None:
        stop = min(stop, first[0] - 1)
    data_end = int(filled[-1]) + 1 if len(filled) else 1
    stop = min(stop, data_end)

    if stop > 1:
        body_bytes = raw[lines.start[1] : lines.end[stop - 1]]
        table = _arrow_read(body_bytes, names, columns, numbers_typed=False)
        wanted = [names[i] for i in columns.values()]
        series, fault = series_from_columns(str(path), kind, numpy_columns(table, wanted))
        if fault is not None:
            _raise_row_fault(path, kind, columns, lines, fault)
    if first is not None:
        raise DataError(path, first[1], first[2])
    if stop <= 1:
        raise no_rows(path)
    return _market_data(series, _ignored(names, columns))


def _raise_row_fault(path: Path, kind: str, columns: Mapping[str, int], lines: _Lines, fault: int) -> NoReturn:
    """Raises the row rules' error for data row ``fault`` (its predecessor is fine)."""
    rows = [(i + 2, lines.text(i + 1).split(",")) for i in range(max(fault - 1, 0), fault + 1)]
    read_rows(path, kind, rows, columns)
    # The column checks and the row rules disagree: trust the row rules over the whole file.
    read_rows(path, kind, ((i + 1, lines.text(i).split(",")) for i in range(1, len(lines))), columns)
    raise AssertionError(f"{path}: the column checks reject data row {fault + 1}, the row rules accept it")


# ---- row by row -------------------------------------------------------------


class _Rows:
    """Walks data rows, giving each with its line number; blank lines only at the end."""

    def __init__(self, path: Path, reader: "_csv.Reader", width: int) -> None:
        self.path = path
        self.reader = reader
        self.width = width

    def __iter__(self) -> Iterator[tuple[int, list[str]]]:
        blank_at = None
        for row in self.reader:
            line = self.reader.line_num
            if not row or (len(row) == 1 and not row[0].strip()):
                if blank_at is None:
                    blank_at = line
                continue
            if blank_at is not None:
                raise DataError(self.path, blank_at, "blank line inside the data")
            if len(row) != self.width:
                raise DataError(self.path, line, f"expected {self.width} fields as in the header, found {len(row)}")
            yield line, row


def _read_row_by_row(path: Path, raw: bytes) -> MarketData:
    _check_line_lengths(path, _Lines(raw))
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = raw.count(b"\n", 0, exc.start) + 1
        raise DataError(path, line, f"not a UTF-8 text file ({exc.reason})") from None
    reader = csv.reader(io.StringIO(text, newline=""))
    try:
        header = next(reader, None)
        if header is None:
            raise DataError(path, None, f"empty file; expected a header: {TICK_HEADER} or {BAR_HEADER}")
        names = [h.strip().lower() for h in header]
        kind, columns = columns_of(path, names)
        series = read_rows(path, kind, _Rows(path, reader, len(names)), columns)
    except csv.Error as exc:
        raise DataError(path, reader.line_num + 1, f"not a readable CSV file ({exc})") from None
    return _market_data(series, _ignored(names, columns))
