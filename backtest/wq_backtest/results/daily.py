"""The daily mark-to-market table of a backtest.

Each trading day of the test period is marked at its close, the last traded
price of its last tick:

holding PnL  start position x (close - previous close) x size
trading PnL  sum over the day's fills of signed volume x (close - fill price) x size
total PnL    holding + trading; net PnL = total - commission - slippage
balance      capital + the running sum of net PnL
return_pct   100 x log(balance / previous balance), the first day against the capital
drawdown     balance - the running peak of the balance, the capital counting as
             the peak before the first day (so it is 0 or negative)
drawdown_pct drawdown as a percentage of that running peak

The first day has no previous close; it starts flat, so its holding PnL is 0.
"""

import csv
import os
from collections.abc import Sequence
from dataclasses import dataclass, fields
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..data.market_data import floor_to
from ..run.tick_chunks import run_starts

if TYPE_CHECKING:
    from ..run.ledger import Fill

# The columns of each day's own trading, and those the account builds over the days before
# (account_columns): tables of consecutive runs join by the first, and work out the second again.
DAY_COLUMNS = (
    "date",
    "close_price",
    "start_pos",
    "end_pos",
    "trade_count",
    "turnover",
    "commission",
    "slippage",
    "trading_pnl",
    "holding_pnl",
    "total_pnl",
    "net_pnl",
)
ACCOUNT_COLUMNS = ("balance", "return_pct", "drawdown", "drawdown_pct")
COLUMNS = DAY_COLUMNS + ACCOUNT_COLUMNS


@dataclass(frozen=True)
class DailyTable:
    """Equal-length columns, one row per trading day of the test period."""

    date: np.ndarray  # datetime64[D]
    close_price: np.ndarray
    start_pos: np.ndarray
    end_pos: np.ndarray
    trade_count: np.ndarray  # int64
    turnover: np.ndarray
    commission: np.ndarray
    slippage: np.ndarray
    trading_pnl: np.ndarray
    holding_pnl: np.ndarray
    total_pnl: np.ndarray
    net_pnl: np.ndarray
    balance: np.ndarray
    return_pct: np.ndarray  # log return, in percent
    drawdown: np.ndarray
    drawdown_pct: np.ndarray

    def __len__(self) -> int:
        return len(self.date)

    def rows(self) -> list[dict[str, Any]]:
        """The rows as dicts of plain Python values, by column name."""
        columns = [(f.name, getattr(self, f.name).tolist()) for f in fields(self)]
        return [{name: values[i] for name, values in columns} for i in range(len(self))]


def daily_table(
    times: np.ndarray, prices: np.ndarray, fills: "Sequence[Fill]", begin: int, capital: float, size: float
) -> DailyTable:
    """The table of the test period whose ticks are times/prices, starting at tick index begin."""
    if len(times) == 0:
        empty = np.empty(0)
        return DailyTable(np.empty(0, "M8[D]"), *([empty] * 3), np.empty(0, np.int64), *([empty] * 11))  # type: ignore[call-arg]  # every column empty
    # The date of every tick would be a column's size: the days' ends are found a slice at a time.
    new_day = run_starts(len(times), lambda s, e: floor_to(times[s:e], "D"))
    last_tick = np.r_[new_day[1:] - 1, len(times) - 1]
    dates = floor_to(times[last_tick], "D")
    close = prices[last_tick].astype(np.float64)
    n = len(dates)

    fill_day = np.searchsorted(
        dates, np.array([times[f.index - begin] for f in fills], dtype=times.dtype).astype("M8[D]")
    )
    signed = np.array([f.signed_volume for f in fills], dtype=np.float64)
    fill_price = np.array([f.price for f in fills], dtype=np.float64)

    def per_day(values: np.ndarray) -> np.ndarray:
        return np.bincount(fill_day, weights=values, minlength=n).astype(np.float64) if len(fills) else np.zeros(n)

    trade_count = np.bincount(fill_day, minlength=n).astype(np.int64) if len(fills) else np.zeros(n, np.int64)
    turnover = per_day(np.abs(signed) * fill_price * size)
    commission = per_day(np.array([f.commission for f in fills], dtype=np.float64))
    slippage = per_day(np.array([f.slippage for f in fills], dtype=np.float64))
    trading = per_day(signed * (close[fill_day] - fill_price) * size) if len(fills) else np.zeros(n)
    end_pos = np.cumsum(per_day(signed))
    start_pos = np.r_[0.0, end_pos[:-1]]
    previous_close = np.r_[close[0], close[:-1]]
    holding = start_pos * (close - previous_close) * size
    total = trading + holding
    net = total - commission - slippage
    return DailyTable(
        dates,
        close,
        start_pos,
        end_pos,
        trade_count,
        turnover,
        commission,
        slippage,
        trading,
        holding,
        total,
        net,
        *account_columns(net, capital),
    )


def account_columns(net: np.ndarray, capital: float) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """(balance, return_pct, drawdown, drawdown_pct) of the days whose net PnL is ``net``, from ``capital``."""
    balance = capital + np.cumsum(net)
    previous_balance = np.r_[float(capital), balance[:-1]]
    with np.errstate(divide="ignore", invalid="ignore"):
        returns = np.log(balance / previous_balance) * 100.0
        peak = np.maximum.accumulate(np.r_[float(capital), balance])[1:]
        drawdown = balance - peak
        drawdown_pct = np.where(peak > 0, drawdown / peak * 100.0, 0.0)
    return balance, returns, drawdown, drawdown_pct


def _text(value: object) -> str:
    return repr(value) if isinstance(value, float) else str(value)


def write_daily_csv(table: DailyTable, path: str | os.PathLike[str]) -> Path:
    path = Path(path)
    with open(path, "w", encoding="utf-8", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(COLUMNS)
        for row in table.rows():
            out.writerow([_text(row[name]) for name in COLUMNS])
    return path
