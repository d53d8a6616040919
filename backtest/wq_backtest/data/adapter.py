"""Reading a data file laid out otherwise: named columns, separators, time layouts, zones, volume kinds.

Vendors write the same ticks and bars in many shapes. A DataFormat says how
one file is laid out; adapt_csv turns the file into the loader's own layout
(the header names of row_rules, times as local exchange time at the start of
each bar, tick volume as the trading day's running total) and hands that to
the CSV loader, so every row rule and every message is the loader's own and
each line of the file keeps its number.

Conventions the rest of the backtester relies on, and that DataFormat maps to:

- times are naive local times of the exchange. ``tz`` names the exchange's
  zone: times with an offset, and epoch numbers (which count from 1970 in
  UTC), are converted to it. ``data_tz`` names the zone of naive times when it
  is not the exchange's.
- a bar is stamped with the start of its minute (``bar_time="end"``: the file
  stamps it with the end, one minute later).
- tick volume is the trading day's running total, as the host's tick record
  carries it (``volume="per-trade"``: each row holds the size of that trade).
"""

from __future__ import annotations

import csv
import io
import os
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike

from ..errors import DataError, SettingError
from .market_data import floor_to
from .row_rules import BAR_COLUMNS, BAR_HEADER, QUOTE_COLUMNS, TICK_COLUMNS, TICK_HEADER

if TYPE_CHECKING:
    from zoneinfo import ZoneInfo

# Column names a mapping may give: the loader's own, and a date and a time column joined into datetime.
OUR_COLUMNS = TICK_COLUMNS + QUOTE_COLUMNS + BAR_COLUMNS[1:-1] + ("date", "time")
EPOCH_UNITS = {"epoch-s": "s", "epoch-ms": "ms", "epoch-us": "us", "epoch-ns": "ns"}
VOLUME_KINDS = ("cumulative", "per-trade")
BAR_TIMES = ("start", "end")


@dataclass(frozen=True)
class DataFormat:
    """How a data file is laid out; the defaults are the loader's own layout.

    columns      our column name -> the file's column name ("datetime", "last_price", ..., or "date"
                 and "time" for a date and a time column that are joined into datetime)
    sep          the field separator
    time_format  a strptime layout ("%m/%d/%Y %H:%M:%S"), or epoch-s, epoch-ms, epoch-us, epoch-ns
    tz           the exchange's time zone (IANA name): times with an offset and epoch times go to it
    data_tz      the zone of naive times in the file when it is not the exchange's (needs tz)
    volume       "cumulative" (the day's running total) or "per-trade" (each tick's own size)
    bar_time     "start" or "end": which end of its minute a bar's time stamps
    """

    columns: dict = field(default_factory=dict)
    sep: str = ","
    time_format: str | None = None
    tz: str | None = None
    data_tz: str | None = None
    volume: str = "cumulative"
    bar_time: str | None = None  # None: the start, as the loader reads bars, but not said by the user

    def __post_init__(self) -> None:
        bad = [name for name in self.columns if name not in OUR_COLUMNS]
        if bad:
            raise SettingError(
                f"--columns: {', '.join(map(repr, bad))} is not a column the backtester reads "
                f"(it reads {', '.join(OUR_COLUMNS)})"
            )
        if ("date" in self.columns) != ("time" in self.columns):
            raise SettingError("--columns: a date column needs a time column beside it (date=COLUMN,time=COLUMN)")
        if "datetime" in self.columns and "date" in self.columns:
            raise SettingError("--columns: give either datetime or date and time, not both")
        if len(self.sep) != 1 or self.sep in '\r\n"':
            raise SettingError(f"--sep {self.sep!r}: the separator is one character (for example ';' or '\\t')")
        if self.volume not in VOLUME_KINDS:
            raise SettingError(f"--volume {self.volume!r}: choose cumulative or per-trade")
        if self.bar_time is not None and self.bar_time not in BAR_TIMES:
            raise SettingError(f"--bar-time {self.bar_time!r}: choose start or end")
        for option, zone in (("--tz", self.tz), ("--data-tz", self.data_tz)):
            if zone is not None:
                _zone(option, zone)
        if self.data_tz is not None and self.tz is None:
            raise SettingError("--data-tz needs --tz: the exchange's zone the times are converted to")
        if self.time_format is not None and self.time_format not in EPOCH_UNITS and "%" not in self.time_format:
            raise SettingError(
                f"--time-format {self.time_format!r}: give a strptime layout such as '%Y%m%d %H:%M:%S' "
                f"or one of {', '.join(EPOCH_UNITS)}"
            )

    @property
    def is_plain(self) -> bool:
        """True when the file is in the loader's own layout (nothing to adapt)."""
        return self.adapted() == DataFormat()

    def adapted(self) -> DataFormat:
        """The same format with the defaults stated (bar_time "start" where it was not given)."""
        return DataFormat(
            dict(self.columns),
            self.sep,
            self.time_format,
            self.tz,
            self.data_tz,
            self.volume,
            None if self.bar_time == "start" else self.bar_time,
        )

    def record(self) -> dict:
        """The options as plain data (for a sweep's journal: other read options, other data)."""
        return {
            "columns": dict(sorted(self.columns.items())),
            "sep": self.sep,
            "time_format": self.time_format,
            "tz": self.tz,
            "data_tz": self.data_tz,
            "volume": self.volume,
            "bar_time": self.bar_time or "start",
        }


def _zone(option: str, name: str) -> ZoneInfo:
    from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

    try:
        return ZoneInfo(name)
    except (ZoneInfoNotFoundError, ValueError):
        raise SettingError(f"{option} {name!r}: not a time zone name (for example Asia/Shanghai or UTC)") from None


def parse_columns(text: str) -> dict:
    """'datetime=Time,last_price=Price' -> {'datetime': 'Time', 'last_price': 'Price'}."""
    mapping = {}
    for item in text.split(","):
        ours, eq, theirs = item.partition("=")
        ours, theirs = ours.strip(), theirs.strip()
        if not eq or not ours or not theirs:
            raise SettingError(
                f"--columns {text!r}: expected OURS=THEIRS,... for example datetime=Time,last_price=Price"
            )
        if ours in mapping:
            raise SettingError(f"--columns {text!r}: {ours!r} is mapped twice")
        mapping[ours] = theirs
    return mapping


def _separator(text: str) -> str:
    return {"\\t": "\t", "tab": "\t", "TAB": "\t"}.get(text, text)


def format_from_options(
    columns: str | Mapping[str, str] | None = None,
    sep: str | None = None,
    time_format: str | None = None,
    tz: str | None = None,
    data_tz: str | None = None,
    volume: str | None = None,
    bar_time: str | None = None,
) -> DataFormat:
    """A DataFormat from option values as the command line gives them (None: the default)."""
    return DataFormat(
        columns=parse_columns(columns) if isinstance(columns, str) else dict(columns or {}),
        sep=_separator(sep) if sep is not None else ",",
        time_format=time_format,
        tz=tz,
        data_tz=data_tz,
        volume=volume or "cumulative",
        bar_time=bar_time,
    )


# ---- reading ------------------------------------------------------------------


def _read_table(path: Path, raw: bytes, fmt: DataFormat) -> tuple[list[str], list[list[str]]]:
    """(header names as in the file, rows of text) of the whole file, with the format's separator."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = raw.count(b"\n", 0, exc.start) + 1
        raise DataError(path, line, f"not a UTF-8 text file ({exc.reason})") from None
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=fmt.sep)
    try:
        header = next(reader, None)
        if header is None:
            raise DataError(path, None, "empty file; expected a header line")
        rows = []
        for row in reader:
            rows.append(row)
    except csv.Error as exc:
        raise DataError(path, reader.line_num + 1, f"not a readable CSV file ({exc})") from None
    while rows and (not rows[-1] or (len(rows[-1]) == 1 and not rows[-1][0].strip())):
        rows.pop()  # trailing blank lines are no data
    return [h.strip() for h in header], rows


def _sources(path: Path, header: Sequence[str], fmt: DataFormat) -> tuple[str, dict[str, int]]:
    """our column name -> index in the file's fields; the kind of file."""
    lowered = [h.lower() for h in header]
    index = {}
    for ours, theirs in fmt.columns.items():
        if theirs in header:
            index[ours] = header.index(theirs)
        elif theirs.lower() in lowered:
            index[ours] = lowered.index(theirs.lower())
        else:
            raise DataError(
                path,
                1,
                f"--columns maps {ours} to {theirs!r}, which the header does not have "
                f"(the file's columns: {', '.join(header) or 'none'})",
            )
    mapped = set(index.values())
    for i, name in enumerate(lowered):  # columns already named as the loader names them
        if name in OUR_COLUMNS and name not in index and i not in mapped:
            index[name] = i
    if "date" in index and "time" in index:
        index.pop("datetime", None)
    has_time = "datetime" in index or ("date" in index and "time" in index)
    needed: tuple[str, ...]
    if "last_price" in index:
        kind, needed = "tick", TICK_COLUMNS
    elif any(n in index for n in ("open", "high", "low", "close")):
        kind, needed = "bar", BAR_COLUMNS
    else:
        raise DataError(
            path,
            1,
            f"found neither a tick layout ({TICK_HEADER}) nor a bar layout ({BAR_HEADER}); "
            f"map the file's columns with --columns, e.g. datetime=Time,last_price=Price,volume=Size "
            f"(the file's columns: {', '.join(header)})",
        )
    missing = [n for n in needed if n != "datetime" and n not in index]
    if not has_time:
        missing.insert(0, "datetime (or date and time)")
    if missing:
        raise DataError(
            path,
            1,
            f"a {kind} file needs {', '.join(missing)}: map {'it' if len(missing) == 1 else 'them'} with "
            f"--columns NAME=COLUMN (the file's columns: {', '.join(header)})",
        )
    return kind, index


def _field(row: Sequence[str], i: int) -> str:
    return row[i] if i < len(row) else ""


def _times(path: Path, rows: Sequence[Sequence[str]], index: Mapping[str, int], fmt: DataFormat) -> np.ndarray | None:
    """The rows' times as text in the loader's layout, or None when the file's text can go as it is."""
    import pandas as pd

    if "date" in index:
        column = "date and time columns"
        text = [f"{_field(r, index['date']).strip()} {_field(r, index['time']).strip()}" for r in rows]
    else:
        column = "datetime column"
        text = [_field(r, index["datetime"]).strip() for r in rows]
    plain = fmt.time_format is None and fmt.tz is None and fmt.bar_time != "end"
    if plain and "date" not in index:
        return None  # the loader reads these texts itself, with its own messages
    series = pd.Series(text, dtype=object)
    if fmt.time_format in EPOCH_UNITS:
        if fmt.tz is None:
            raise SettingError(
                f"--time-format {fmt.time_format}: epoch times count from 1970 in UTC; "
                "give --tz with the exchange's time zone to convert them to"
            )
        numbers = pd.to_numeric(series, errors="coerce")
        bad = numbers.isna() | (numbers != numbers.round())
        _first_bad(path, bad, text, column, f"is not a whole number of {fmt.time_format[6:]} since 1970")
        moments = pd.to_datetime(numbers.astype("int64"), unit=EPOCH_UNITS[fmt.time_format], utc=True)
    else:
        layout = fmt.time_format or "ISO8601"
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error", FutureWarning)
                moments = pd.to_datetime(series, format=layout, errors="coerce", utc=False)
        except (ValueError, TypeError, FutureWarning):
            moments = None
        if moments is None or moments.dtype == object:
            # Offsets that differ from row to row (a change of summer time): read as instants.
            moments = pd.to_datetime(series, format=layout, errors="coerce", utc=True)
        expected = (
            f"does not match --time-format {fmt.time_format!r}"
            if fmt.time_format
            else ("is not a date and time (expected YYYY-MM-DD HH:MM:SS[.fff], or give --time-format)")
        )
        _first_bad(path, moments.isna(), text, column, expected)
    aware = getattr(moments.dtype, "tz", None) is not None
    if aware:
        if fmt.tz is None:
            raise DataError(
                path,
                2,
                f"{column}: {text[0]!r} carries a time zone; give --tz with the exchange's zone "
                "to convert the times to its local time",
            )
        moments = moments.dt.tz_convert(fmt.tz).dt.tz_localize(None)
    elif fmt.data_tz is not None:
        try:
            moments = moments.dt.tz_localize(fmt.data_tz, ambiguous="raise", nonexistent="raise")
        except (ValueError, Exception) as exc:  # an hour that does not exist or exists twice in data_tz
            raise DataError(path, None, f"{column}: {' '.join(str(exc).split())} in --data-tz {fmt.data_tz}") from None
        moments = moments.dt.tz_convert(fmt.tz).dt.tz_localize(None)
    if fmt.bar_time == "end" and "last_price" not in index:
        moments = moments - pd.Timedelta(minutes=1)
    values = moments.to_numpy(dtype="M8[us]")
    return np.datetime_as_string(values, unit="us").astype(object)


def _first_bad(path: Path, bad: ArrayLike, text: Sequence[str], column: str, reason: str) -> None:
    at = np.flatnonzero(np.asarray(bad, dtype=bool))
    if len(at):
        i = int(at[0])
        raise DataError(path, i + 2, f"{column}: {text[i]!r} {reason}")


def _running_volume(
    path: Path, rows: Sequence[Sequence[str]], i_volume: int, day_text: Sequence[str] | np.ndarray
) -> list[str]:
    """Per-trade sizes summed into each trading day's running total, as text."""
    sizes = np.empty(len(rows), dtype=np.float64)
    for k, row in enumerate(rows):
        value = _field(row, i_volume).strip()
        try:
            sizes[k] = float(value)
        except ValueError:
            raise DataError(path, k + 2, f"column 'volume': {value!r} is not a number") from None
        if not np.isfinite(sizes[k]) or sizes[k] < 0:
            raise DataError(path, k + 2, f"column 'volume': {value!r} must be a size of 0 or more")
    days = np.array([d[:10] for d in day_text], dtype=object)
    starts = np.r_[True, days[1:] != days[:-1]] if len(days) else np.zeros(0, bool)
    totals = np.cumsum(sizes)
    base = np.maximum.accumulate(np.where(starts, np.arange(len(sizes)), 0)) if len(sizes) else np.zeros(0, int)
    before = np.r_[0.0, totals[:-1]][base] if len(sizes) else totals
    return [repr(float(v)) for v in totals - before]


def adapt_csv(path: str | os.PathLike[str], raw: bytes, fmt: DataFormat) -> bytes:
    """The file's bytes rewritten in the loader's layout: one line for each of the file's lines."""
    path = Path(path)
    header, rows = _read_table(path, raw, fmt)
    kind, index = _sources(path, header, fmt)
    times: np.ndarray | list[str] | None = _times(path, rows, index, fmt)
    if times is None:
        times = [_field(r, index["datetime"]) for r in rows]
    names = list(TICK_COLUMNS + tuple(q for q in QUOTE_COLUMNS if q in index)) if kind == "tick" else list(BAR_COLUMNS)
    volume = None
    if kind == "bar" and fmt.volume == "per-trade":
        raise SettingError("--volume per-trade is for tick files; a bar's volume is already its own")
    if kind == "tick" and fmt.volume == "per-trade":
        volume = _running_volume(path, rows, index["volume"], times)
    out = io.StringIO(newline="")
    out.write(",".join(names) + "\n")
    for k, row in enumerate(rows):
        if not row or (len(row) == 1 and not row[0].strip()):
            out.write("\n")  # a blank line stays blank: the loader says where it is
            continue
        cells = []
        for name in names:
            if name == "datetime":
                cells.append(str(times[k]))
            elif name == "volume" and volume is not None:
                cells.append(volume[k])
            else:
                cells.append(_field(row, index[name]).strip())
        out.write(",".join(cells) + "\n")
    return out.getvalue().encode("utf-8")


def volume_falls(volume: np.ndarray, times: np.ndarray) -> int | None:
    """Index of the first tick whose running-total volume is below the one before it on the same day."""
    if len(volume) < 2:
        return None
    days = floor_to(times, "D")
    same_day = days[1:] == days[:-1]
    falls = np.flatnonzero(same_day & (volume[1:] < volume[:-1]))
    return int(falls[0]) + 1 if len(falls) else None
