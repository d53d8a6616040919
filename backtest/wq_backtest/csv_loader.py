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
"""

import csv
import gzip
import math
from datetime import datetime
from pathlib import Path

import numpy as np

from .bar_replay import replay_bars
from .errors import DataError
from .market_data import BarSeries, MarketData, TickSeries

TICK_COLUMNS = ("datetime", "last_price", "volume")
QUOTE_COLUMNS = ("bid_price_1", "ask_price_1")
BAR_COLUMNS = ("datetime", "open", "high", "low", "close", "volume")

_TICK_HEADER = "datetime,last_price,volume[,bid_price_1,ask_price_1]"
_BAR_HEADER = "datetime,open,high,low,close,volume"


def load_market_data(path) -> MarketData:
    """Loads a tick or bar file; bars come back with the ticks they replay as."""
    path = Path(path)
    try:
        if path.suffix == ".gz":
            stream = gzip.open(path, "rt", encoding="utf-8-sig", newline="")
        else:
            stream = open(path, "r", encoding="utf-8-sig", newline="")
    except OSError as exc:
        raise DataError(path, None, f"cannot open: {exc.strerror or exc}") from None
    try:
        with stream:
            return _read(path, csv.reader(stream))
    except UnicodeDecodeError as exc:
        raise DataError(path, None, f"not a UTF-8 text file ({exc.reason})") from None
    except (OSError, EOFError) as exc:  # a truncated or corrupt .gz shows up here
        raise DataError(path, None, f"cannot read: {exc}") from None
    except csv.Error as exc:
        raise DataError(path, None, f"not a readable CSV file ({exc})") from None


def _read(path, reader) -> MarketData:
    header = next(reader, None)
    if header is None:
        raise DataError(path, None, f"empty file; expected a header: {_TICK_HEADER} or {_BAR_HEADER}")
    names = [h.strip().lower() for h in header]
    kind, columns = _columns_of(path, names)
    ignored = tuple(n for i, n in enumerate(names) if i not in columns.values())
    if kind == "tick":
        ticks = _read_ticks(path, reader, columns, len(names))
        return MarketData(ticks=ticks, ignored_columns=ignored)
    bars = _read_bars(path, reader, columns, len(names))
    return MarketData(ticks=replay_bars(bars), bars=bars, ignored_columns=ignored)


def _columns_of(path, names):
    """Decides the kind of file from its header; returns (kind, column -> index)."""
    seen = {}
    for i, name in enumerate(names):
        if name in seen:
            raise DataError(path, 1, f"column {name!r} appears twice in the header")
        seen[name] = i
    if "last_price" in seen:
        kind, required = "tick", TICK_COLUMNS
    elif any(n in seen for n in ("open", "high", "low", "close")):
        kind, required = "bar", BAR_COLUMNS
    else:
        raise DataError(
            path, 1,
            f"header {','.join(names)!r} is neither a tick header ({_TICK_HEADER}) nor a bar header ({_BAR_HEADER})",
        )
    missing = [n for n in required if n not in seen]
    if missing:
        expected = _TICK_HEADER if kind == "tick" else _BAR_HEADER
        raise DataError(path, 1, f"{kind} header lacks column {', '.join(map(repr, missing))} (expected {expected})")
    wanted = required + (QUOTE_COLUMNS if kind == "tick" else ())
    return kind, {n: seen[n] for n in wanted if n in seen}


class _Rows:
    """Walks data rows, giving each with its line number; blank lines only at the end."""

    def __init__(self, path, reader, width):
        self.path = path
        self.reader = reader
        self.width = width

    def __iter__(self):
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


def _time(path, line, text):
    try:
        value = datetime.fromisoformat(text.strip())
    except ValueError:
        raise DataError(
            path, line, f"column 'datetime': {text!r} is not a date and time (expected YYYY-MM-DD HH:MM:SS[.fff])"
        ) from None
    if value.tzinfo is not None:
        raise DataError(path, line, f"column 'datetime': {text!r} has a time zone; write local times without one")
    return value


def _number(path, line, column, text, positive):
    try:
        value = float(text)
    except ValueError:
        raise DataError(path, line, f"column {column!r}: {text!r} is not a number") from None
    if not math.isfinite(value):
        raise DataError(path, line, f"column {column!r}: {text!r} is not a finite number")
    if positive and value <= 0:
        raise DataError(path, line, f"column {column!r}: {text!r} must be greater than 0")
    if value < 0:
        raise DataError(path, line, f"column {column!r}: {text!r} must not be negative")
    return value


def _no_rows(path):
    return DataError(path, None, "no data rows after the header")


def _read_ticks(path, reader, columns, width) -> TickSeries:
    i_time, i_price, i_volume = (columns[n] for n in TICK_COLUMNS)
    i_bid, i_ask = columns.get("bid_price_1"), columns.get("ask_price_1")
    times, prices, volumes, bids, asks = [], [], [], [], []
    previous = None
    for line, row in _Rows(path, reader, width):
        moment = _time(path, line, row[i_time])
        if previous is not None and moment < previous:
            raise DataError(path, line, f"time {moment} is earlier than the previous row's {previous} (rows must be in time order)")
        previous = moment
        times.append(moment)
        prices.append(_number(path, line, "last_price", row[i_price], positive=True))
        volumes.append(_number(path, line, "volume", row[i_volume], positive=False))
        if i_bid is not None:
            bids.append(_number(path, line, "bid_price_1", row[i_bid], positive=False))
        if i_ask is not None:
            asks.append(_number(path, line, "ask_price_1", row[i_ask], positive=False))
    if not times:
        raise _no_rows(path)
    return TickSeries(
        source=str(path),
        times=np.array(times, dtype="M8[us]"),
        last_price=np.array(prices, dtype=np.float64),
        volume=np.array(volumes, dtype=np.float64),
        bid_price_1=np.array(bids, dtype=np.float64) if i_bid is not None else None,
        ask_price_1=np.array(asks, dtype=np.float64) if i_ask is not None else None,
    )


def _read_bars(path, reader, columns, width) -> BarSeries:
    index = [columns[n] for n in BAR_COLUMNS]
    times, opens, highs, lows, closes, volumes = [], [], [], [], [], []
    previous = None
    for line, row in _Rows(path, reader, width):
        t_text, o_text, h_text, l_text, c_text, v_text = (row[i] for i in index)
        moment = _time(path, line, t_text)
        if moment.second or moment.microsecond:
            raise DataError(path, line, f"column 'datetime': bar time {moment} is not on a whole minute")
        if previous is not None and moment <= previous:
            raise DataError(path, line, f"bar time {moment} is not later than the previous bar's {previous} (rows must be in time order)")
        previous = moment
        o = _number(path, line, "open", o_text, positive=True)
        h = _number(path, line, "high", h_text, positive=True)
        low = _number(path, line, "low", l_text, positive=True)
        c = _number(path, line, "close", c_text, positive=True)
        if h < max(o, c, low):
            raise DataError(path, line, f"column 'high': {h_text!r} is below the bar's open, low or close")
        if low > min(o, c):
            raise DataError(path, line, f"column 'low': {l_text!r} is above the bar's open or close")
        times.append(moment)
        opens.append(o)
        highs.append(h)
        lows.append(low)
        closes.append(c)
        volumes.append(_number(path, line, "volume", v_text, positive=False))
    if not times:
        raise _no_rows(path)
    return BarSeries(
        source=str(path),
        times=np.array(times, dtype="M8[us]"),
        open=np.array(opens, dtype=np.float64),
        high=np.array(highs, dtype=np.float64),
        low=np.array(lows, dtype=np.float64),
        close=np.array(closes, dtype=np.float64),
        volume=np.array(volumes, dtype=np.float64),
    )
