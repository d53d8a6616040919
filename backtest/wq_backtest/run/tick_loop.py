"""Makes the TickData records of a backtest quickly, straight from the data's columns, and
runs the per-tick loop over them.

With this package's compiled replay (wq_backtest.run._replay) and a host whose records are compiled
(it publishes their C interface as orvan_ctastrategy.qmr.tick_api), tick_rows hands out the
replay's TickRows iterator: each tick is a new TickData of the host made in C from one row of
the columns, its prices, volume and time kept natively until something reads them; no Python
attribute store happens per tick. drive_ticks, the replay's per-tick loop, is the compiled copy
of the Python loop below whenever the compiled replay is there.

Without them (or with WQ_RUN_PURE_PYTHON=1) the ticks come from the Python reference below. Running
TickData's dataclass __init__ for every one of a million ticks costs more than the rest of the
engine together, because it stores all twenty-one fields. A backtest varies only five of them,
so each run makes a subclass of TickData whose class attributes hold the fixed ones (symbol,
exchange, the dataclass defaults); a tick is then a bare instance with five slots filled.
Each tick is still a distinct TickData (isinstance holds, every field reads as it would, a
strategy may keep ticks), and assigning one of the fixed fields on an instance stores it on
that instance only.
"""

import dataclasses
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from datetime import datetime
from typing import Any

import numpy as np
from orvan_ctastrategy import qmr
from orvan_ctastrategy.qmr import Exchange, TickData

from ..data.market_data import TickSeries

# WQ_RUN_PURE_PYTHON=1 asks for the Python reference of the whole replay, the host's and ours.
if os.environ.get("WQ_RUN_PURE_PYTHON", "").strip() in ("", "0"):
    try:
        from . import _replay  # type: ignore[attr-defined]  # built by CMake
    except ImportError:  # installed without its compiled replay
        _replay = None
else:
    _replay = None

VARYING_FIELDS = ("datetime", "last_price", "volume", "bid_price_1", "ask_price_1")

# The compiled rows only when the host offers its compiled records' C interface.
COMPILED = _replay is not None and getattr(qmr, "tick_api", None) is not None


def tick_class(symbol: str, exchange: Exchange, gateway_name: str = "BACKTEST") -> type[TickData]:
    """A TickData subclass whose instances need only the VARYING_FIELDS set."""
    fixed = {"symbol": symbol, "exchange": exchange, "gateway_name": gateway_name}
    for f in dataclasses.fields(TickData):
        if f.name in VARYING_FIELDS or f.name in fixed:
            continue
        if f.default is not dataclasses.MISSING:
            fixed[f.name] = f.default
        elif f.default_factory is not dataclasses.MISSING:  # not shared between ticks
            raise TypeError(f"TickData.{f.name} has a default factory; tick_class cannot share it")
        else:
            raise TypeError(f"TickData.{f.name} has no default; tick_class does not know what to put there")
    namespace = dict(fixed)
    namespace["__module__"] = __name__
    namespace["__doc__"] = f"TickData of {symbol} made by the backtester."
    return type("BacktestTick", (TickData,), namespace)


def make_tick(
    cls: type[TickData],
    moment: datetime,
    last_price: float,
    volume: float,
    bid_price_1: float = 0.0,
    ask_price_1: float = 0.0,
) -> TickData:
    """One tick of a class from tick_class."""
    tick = cls.__new__(cls)
    tick.datetime = moment
    tick.last_price = last_price
    tick.volume = volume
    tick.bid_price_1 = bid_price_1
    tick.ask_price_1 = ask_price_1
    return tick


def _quotes(ticks: TickSeries) -> tuple[np.ndarray, np.ndarray] | tuple[None, None]:
    n = len(ticks.times)
    bids, asks = ticks.bid_price_1, ticks.ask_price_1
    if bids is not None and asks is not None and len(bids) == n and len(asks) == n:
        return bids, asks
    return None, None


def tick_rows(
    ticks: TickSeries, start: int, stop: int, symbol: str, exchange: Exchange, gateway_name: str = "BACKTEST"
) -> Iterable[TickData]:
    """The ticks of rows start..stop-1 of a TickSeries, as new TickData records, in order.

    Data without both quote columns gives ticks whose bid and ask are 0.0.
    """
    bids, asks = _quotes(ticks)
    if COMPILED:
        times = ticks.times
        if times.dtype != np.dtype("M8[us]"):
            times = times.astype("M8[us]")
        return _replay.TickRows(
            times.view(np.int64),
            ticks.last_price,
            ticks.volume,
            bids,
            asks,
            start,
            stop,
            symbol,
            exchange,
            gateway_name,
        )
    return reference_rows(ticks, start, stop, tick_class(symbol, exchange, gateway_name), bids, asks)


def reference_rows(
    ticks: TickSeries, start: int, stop: int, cls: type[TickData], bids: Any, asks: Any
) -> Iterator[TickData]:
    """The Python reference of tick_rows: ticks of a class from tick_class, five stores each."""
    new = cls.__new__
    times = ticks.times[start:stop].tolist()
    prices = ticks.last_price[start:stop].tolist()
    volumes = ticks.volume[start:stop].tolist()
    if bids is None:
        bids = asks = [0.0] * (stop - start)
    else:
        bids = bids[start:stop].tolist()
        asks = asks[start:stop].tolist()
    for moment, price, volume, bid, ask in zip(times, prices, volumes, bids, asks):
        tick = new(cls)
        tick.datetime = moment
        tick.last_price = price
        tick.volume = volume
        tick.bid_price_1 = bid
        tick.ask_price_1 = ask
        yield tick


def reference_drive_ticks(
    rows: Iterable[TickData],
    buy_at: Any,
    sell_at: Any,
    triggers: Sequence[float],
    match: Callable[[TickData, int], object],
    on_tick: Callable[[TickData], object],
    holder: Any,
    index: int,
) -> None:
    """The replay's per-tick loop over one chunk: each tick is stored as holder._tick, tested
    against the trigger prices (buy_at[i] <= triggers[0] or sell_at[i] >= triggers[1]: the
    broker has work, match(tick, index)), then handed to on_tick. ``index`` is the row of the
    first tick. The test prices are sequences or numpy columns, compared as Python floats."""
    same = sell_at is buy_at
    if isinstance(buy_at, np.ndarray):
        buy_at = buy_at.tolist()
    if same:
        sell_at = buy_at
    elif isinstance(sell_at, np.ndarray):
        sell_at = sell_at.tolist()
    for tick, buy_price, sell_price in zip(rows, buy_at, sell_at):
        holder._tick = tick
        if buy_price <= triggers[0] or sell_price >= triggers[1]:
            match(tick, index)
        on_tick(tick)
        index += 1


# The same loop compiled, with the compiled replay.
drive_ticks = _replay.drive_ticks if _replay is not None else reference_drive_ticks
