"""Files a backtest leaves behind: the trade list, the daily table, the summary, the log."""

import csv
import dataclasses
import json
from pathlib import Path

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


def write_trade_rows(result, stream):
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
