"""Files a backtest leaves behind: the trade list, the daily table, the summary, the log."""

import csv
import dataclasses
import json
from pathlib import Path

import numpy as np

from ..results.daily import write_daily_csv
from ..results.statistics import closed_pnl

TRADE_COLUMNS = (
    "tradeid",
    "orderid",
    "datetime",
    "direction",
    "offset",
    "price",
    "volume",
    "commission",
    "slippage",
    "position",
    "cash",
    "round_trip_pnl",
)


def _time(moment) -> str:
    return moment.isoformat(sep=" ", timespec="milliseconds")


def _num(x) -> str:
    # repr gives the shortest text that reads back as the same float.
    return repr(float(x)) if isinstance(x, float) else str(x)


def write_trades(result, path) -> Path:
    """One row per fill; round_trip_pnl is the PnL of the round trips a fill closes."""
    path = Path(path)
    with open(path, "w", encoding="utf-8", newline="") as f:
        write_trade_rows(result, f)
    return path


def write_trade_rows(result, stream) -> None:
    """The text of trades.csv into a text stream that does not translate newlines."""
    closed_by = closed_pnl(result.round_trips)
    out = csv.writer(stream, lineterminator="\n")
    out.writerow(TRADE_COLUMNS)
    for k, fill in enumerate(result.fills):
        pnl = closed_by.get(k)
        out.writerow(
            [
                fill.tradeid,
                fill.orderid,
                _time(fill.datetime),
                fill.direction.value,
                fill.offset.value,
                _num(fill.price),
                _num(fill.volume),
                f"{fill.commission:.4f}",
                f"{fill.slippage:.4f}",
                _num(fill.pos),
                f"{fill.cash:.4f}",
                "" if pnl is None else f"{pnl:.4f}",
            ]
        )


def write_daily(result, path) -> Path:
    """One row per trading day of the test period (wq_backtest.daily)."""
    return write_daily_csv(result.daily, path)


def write_summary(result, path) -> Path:
    path = Path(path)
    data = dataclasses.asdict(result.summary)
    data["source"] = result.source
    data["config"] = {
        k: (str(v) if v is not None and not isinstance(v, (int, float, str)) else v)
        for k, v in dataclasses.asdict(result.config).items()
    }
    data["parameters"] = result.parameters
    path.write_text(json.dumps(data, ensure_ascii=False, indent=2, default=str) + "\n", encoding="utf-8")
    return path


def write_log(result, path) -> Path:
    path = Path(path)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for line in result.logs:
            when = _time(line.datetime) if line.datetime is not None else "-"
            f.write(f"{when} [{line.source}] {line.message}\n")
    return path


def write_variables(result, path) -> Path:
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
