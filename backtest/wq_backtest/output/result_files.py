"""Files a backtest leaves behind: the trade list, the daily table, the summary, the log."""

import csv
import dataclasses
import json
import os
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

import numpy as np

from ..results.daily import write_daily_csv
from ..results.fill_marks import fill_kinds, is_buy, is_entry
from ..results.frames import ROUND_TRIP_COLUMNS, round_trip_records
from ..results.statistics import closed_pnl

if TYPE_CHECKING:
    from ..results.record import BacktestResult

TRADE_COLUMNS = (
    "tradeid",
    "orderid",
    "datetime",
    "direction",
    "offset",
    "side",
    "effect",
    "price",
    "volume",
    "commission",
    "slippage",
    "position",
    "cash",
    "round_trip_pnl",
)


def _time(moment: datetime) -> str:
    return moment.isoformat(sep=" ", timespec="milliseconds")


def _num(x: object) -> str:
    # repr gives the shortest text that reads back as the same float.
    return repr(float(x)) if isinstance(x, float) else str(x)


def write_trades(result: "BacktestResult", path: str | os.PathLike[str]) -> Path:
    """One row per fill; round_trip_pnl is the PnL of the round trips a fill closes.

    ``direction`` and ``offset`` are the engine's own values (words of its
    language); ``side`` (buy/sell) and ``effect`` (open/close) say the same in
    plain words, worked out from the position each fill moves.
    """
    path = Path(path)
    with open(path, "w", encoding="utf-8", newline="") as f:
        write_trade_rows(result, f)
    return path


def write_trade_rows(result: "BacktestResult", stream: TextIO) -> None:
    """The text of trades.csv into a text stream that does not translate newlines."""
    closed_by = closed_pnl(result.round_trips)
    kinds = fill_kinds(result.fills)
    out = csv.writer(stream, lineterminator="\n")
    out.writerow(TRADE_COLUMNS)
    for k, (fill, kind) in enumerate(zip(result.fills, kinds)):
        pnl = closed_by.get(k)
        out.writerow(
            [
                fill.tradeid,
                fill.orderid,
                _time(fill.datetime),
                fill.direction.value,
                fill.offset.value,
                "buy" if is_buy(kind) else "sell",
                "open" if is_entry(kind) else "close",
                _num(fill.price),
                _num(fill.volume),
                f"{fill.commission:.4f}",
                f"{fill.slippage:.4f}",
                _num(fill.pos),
                f"{fill.cash:.4f}",
                "" if pnl is None else f"{pnl:.4f}",
            ]
        )


# round_trips.csv: the frame's columns, with the duration in seconds (a file has no Timedelta).
ROUND_TRIP_CSV_COLUMNS = tuple("duration_s" if c == "duration" else c for c in ROUND_TRIP_COLUMNS)


def write_round_trips(result: "BacktestResult", path: str | os.PathLike[str]) -> Path:
    """One row per round trip: entry and exit time and price, side, volume, duration, PnL, return, costs."""
    path = Path(path)
    with open(path, "w", encoding="utf-8", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(ROUND_TRIP_CSV_COLUMNS)
        for row in round_trip_records(result):
            entry, leave, side, volume, entry_price, exit_price, held, pnl, ret, costs, first, last = row
            out.writerow(
                [
                    _time(entry),
                    _time(leave),
                    side,
                    _num(volume),
                    _num(entry_price),
                    _num(exit_price),
                    _num(held.total_seconds()),
                    f"{pnl:.4f}",
                    f"{ret:.6f}",
                    f"{costs:.4f}",
                    first,
                    last,
                ]
            )
    return path


def write_daily(result: "BacktestResult", path: str | os.PathLike[str]) -> Path:
    """One row per trading day of the test period (wq_backtest.results.daily)."""
    return write_daily_csv(result.daily, path)


def write_summary(result: "BacktestResult", path: str | os.PathLike[str]) -> Path:
    path = Path(path)
    data = dataclasses.asdict(result.summary)
    data["source"] = result.source
    data["config"] = {
        k: (str(v) if v is not None and not isinstance(v, (int, float, str)) else v)
        for k, v in dataclasses.asdict(result.config).items()
    }
    data["parameters"] = result.parameters
    data["warnings"] = dict(result.warnings)
    path.write_text(json.dumps(data, ensure_ascii=False, indent=2, default=str) + "\n", encoding="utf-8")
    return path


def write_log(result: "BacktestResult", path: str | os.PathLike[str]) -> Path:
    path = Path(path)
    # A strategy's message may hold anything a str can: lone surrogates are written as \uXXXX.
    with open(path, "w", encoding="utf-8", errors="backslashreplace", newline="\n") as f:
        for line in result.logs:
            when = _time(line.datetime) if line.datetime is not None else "-"
            f.write(f"{when} [{line.source}] {line.message}\n")
    return path


def write_variables(result: "BacktestResult", path: str | os.PathLike[str]) -> Path:
    """One row per event at which the strategy refreshed its display: the time, then each recorded
    variable (numbers as the shortest text that reads back as the same float; empty before the
    variable existed)."""
    path = Path(path)
    recorded = result.variables
    names = list(recorded.columns)
    with open(path, "w", encoding="utf-8", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["datetime", *names])
        stamps = np.datetime_as_string(recorded.times.astype("M8[ms]"), unit="ms")
        columns = [
            ["" if v != v else repr(v) for v in values.tolist()] if isinstance(values, np.ndarray) else values
            for values in recorded.columns.values()
        ]
        for i, stamp in enumerate(stamps):
            out.writerow([stamp.replace("T", " "), *(column[i] for column in columns)])
    return path
