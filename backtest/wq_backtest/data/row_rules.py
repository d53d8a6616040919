"""The rules a data row must meet, checked one row at a time, with the error each fault gives.

This is the reference: the column-wise checks (column_checks) find the first
faulty row quickly, and the message the user sees is always the one these
functions give for that row. Files that the fast reader does not handle
(quoted fields, lone carriage returns) are read through them whole.

Rows come as (line, fields) with fields as text; ``columns`` maps a column
name to its index in the fields.
"""

import math
from collections.abc import Iterable, Mapping, Sequence
from datetime import datetime

import numpy as np

from ..errors import DataError, shown
from .market_data import BarSeries, TickSeries

TICK_COLUMNS = ("datetime", "last_price", "volume")
QUOTE_COLUMNS = ("bid_price_1", "ask_price_1")
BAR_COLUMNS = ("datetime", "open", "high", "low", "close", "volume")

TICK_HEADER = "datetime,last_price,volume[,bid_price_1,ask_price_1]"
BAR_HEADER = "datetime,open,high,low,close,volume"
# No market quotes a price above this; money figures made from larger ones (price * volume *
# size, summed over a run) would no longer be finite numbers.
MAX_PRICE = 1e9
# Volumes are counts: from 2**53 on a float no longer holds every whole number.
MAX_VOLUME = float(2**53 - 1)


_MAPPING_HINT = "name the file's own columns with --columns, e.g. --columns datetime=Time,last_price=Price,volume=Size"


def columns_of(
    path: object, names: Sequence[str], line: int | None = 1, what: str = "header"
) -> tuple[str, dict[str, int]]:
    """Decides the kind of file from its column names; returns (kind, column -> index)."""
    seen: dict[str, int] = {}
    for i, name in enumerate(names):
        if name in seen:
            raise DataError(path, line, f"column {shown(name)} appears twice in the {what}")
        seen[name] = i
    if "last_price" in seen:
        required: tuple[str, ...]
        kind, required = "tick", TICK_COLUMNS
    elif any(n in seen for n in ("open", "high", "low", "close")):
        kind, required = "bar", BAR_COLUMNS
    else:
        raise DataError(
            path,
            line,
            f"{what} {shown(','.join(names))} is neither a tick {what} ({TICK_HEADER}) nor a bar {what} ({BAR_HEADER}); "
            f"{_MAPPING_HINT}",
        )
    missing = [n for n in required if n not in seen]
    if missing:
        expected = TICK_HEADER if kind == "tick" else BAR_HEADER
        raise DataError(
            path,
            line,
            f"{kind} {what} lacks column {', '.join(map(repr, missing))} (expected {expected}); {_MAPPING_HINT}",
        )
    wanted = required + (QUOTE_COLUMNS if kind == "tick" else ())
    return kind, {n: seen[n] for n in wanted if n in seen}


def parse_time(text: str) -> datetime:
    """A datetime from the text, or ValueError with the reason (naive local time only)."""
    try:
        value = datetime.fromisoformat(text.strip())
    except ValueError:
        raise ValueError(f"{shown(text)} is not a date and time (expected YYYY-MM-DD HH:MM:SS[.fff])") from None
    if value.tzinfo is not None:
        raise ValueError(f"{shown(text)} has a time zone; write local times without one")
    return value


def _time(path: object, line: int, text: str) -> datetime:
    try:
        return parse_time(text)
    except ValueError as exc:
        raise DataError(path, line, f"column 'datetime': {exc}") from None


def limit_of(column: str) -> float:
    return MAX_VOLUME if column == "volume" else MAX_PRICE


def _number(path: object, line: int, column: str, text: str, positive: bool) -> float:
    try:
        value = float(text)
    except ValueError:
        raise DataError(path, line, f"column {column!r}: {shown(text)} is not a number") from None
    if not math.isfinite(value):
        raise DataError(path, line, f"column {column!r}: {shown(text)} is not a finite number")
    if positive and value <= 0:
        raise DataError(path, line, f"column {column!r}: {shown(text)} must be greater than 0")
    if value < 0:
        raise DataError(path, line, f"column {column!r}: {shown(text)} must not be negative")
    if value > limit_of(column):
        raise DataError(
            path, line, f"column {column!r}: {shown(text)} is above {limit_of(column):,.0f}, the most it may be"
        )
    return value


def no_rows(path: object) -> DataError:
    return DataError(path, None, "no data rows after the header")


def read_tick_rows(path: object, rows: Iterable[tuple[int, Sequence[str]]], columns: Mapping[str, int]) -> TickSeries:
    i_time, i_price, i_volume = (columns[n] for n in TICK_COLUMNS)
    i_bid, i_ask = columns.get("bid_price_1"), columns.get("ask_price_1")
    times, prices, volumes, bids, asks = [], [], [], [], []
    previous = None
    for line, row in rows:
        moment = _time(path, line, row[i_time])
        if previous is not None and moment < previous:
            raise DataError(
                path, line, f"time {moment} is earlier than the previous row's {previous} (rows must be in time order)"
            )
        previous = moment
        times.append(moment)
        prices.append(_number(path, line, "last_price", row[i_price], positive=True))
        volumes.append(_number(path, line, "volume", row[i_volume], positive=False))
        if i_bid is not None:
            bids.append(_number(path, line, "bid_price_1", row[i_bid], positive=False))
        if i_ask is not None:
            asks.append(_number(path, line, "ask_price_1", row[i_ask], positive=False))
    if not times:
        raise no_rows(path)
    return TickSeries(
        source=str(path),
        times=np.array(times, dtype="M8[us]"),
        last_price=np.array(prices, dtype=np.float64),
        volume=np.array(volumes, dtype=np.float64),
        bid_price_1=np.array(bids, dtype=np.float64) if i_bid is not None else None,
        ask_price_1=np.array(asks, dtype=np.float64) if i_ask is not None else None,
    )


def read_bar_rows(path: object, rows: Iterable[tuple[int, Sequence[str]]], columns: Mapping[str, int]) -> BarSeries:
    index = [columns[n] for n in BAR_COLUMNS]
    times, opens, highs, lows, closes, volumes = [], [], [], [], [], []
    previous = None
    for line, row in rows:
        t_text, o_text, h_text, l_text, c_text, v_text = (row[i] for i in index)
        moment = _time(path, line, t_text)
        if moment.second or moment.microsecond:
            raise DataError(path, line, f"column 'datetime': bar time {moment} is not on a whole minute")
        if previous is not None and moment <= previous:
            raise DataError(
                path,
                line,
                f"bar time {moment} is not later than the previous bar's {previous} (rows must be in time order)",
            )
        previous = moment
        o = _number(path, line, "open", o_text, positive=True)
        h = _number(path, line, "high", h_text, positive=True)
        low = _number(path, line, "low", l_text, positive=True)
        c = _number(path, line, "close", c_text, positive=True)
        if h < max(o, c, low):
            raise DataError(path, line, f"column 'high': {shown(h_text)} is below the bar's open, low or close")
        if low > min(o, c):
            raise DataError(path, line, f"column 'low': {shown(l_text)} is above the bar's open or close")
        times.append(moment)
        opens.append(o)
        highs.append(h)
        lows.append(low)
        closes.append(c)
        volumes.append(_number(path, line, "volume", v_text, positive=False))
    if not times:
        raise no_rows(path)
    return BarSeries(
        source=str(path),
        times=np.array(times, dtype="M8[us]"),
        open=np.array(opens, dtype=np.float64),
        high=np.array(highs, dtype=np.float64),
        low=np.array(lows, dtype=np.float64),
        close=np.array(closes, dtype=np.float64),
        volume=np.array(volumes, dtype=np.float64),
    )


def read_rows(
    path: object, kind: str, rows: Iterable[tuple[int, Sequence[str]]], columns: Mapping[str, int]
) -> TickSeries | BarSeries:
    return (read_tick_rows if kind == "tick" else read_bar_rows)(path, rows, columns)
