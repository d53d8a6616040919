"""Drives the stand-in host with seeded random tick streams and prints all it observed, as JSON.

    python accelerator_driver.py SEED TICKS

test_host_accelerator.py runs this twice per stream, once on the compiled host and once with
WQ_RUN_PURE_PYTHON=1 on the Python reference, and compares the two outputs. Nothing here knows
which host it runs on (it only reports it): every value is described by its type and its exact
contents (floats as hex, arrays as dtype, shape and bytes, exceptions as type and text).

The stream: ticks every half second with repeated times, gaps of minutes and hours, a lunch
break and overnight breaks where the running volume starts again, ticks without a trade
(price 0) and ticks without quotes, made by the backtester from columns. Among them, built with
TickData(...): ticks older than the previous one, int and numpy prices and volumes, a fold-1
time, a time with a time zone, a tick missing a field. Three consumers see the same ticks: a
BarGenerator whose bars fill an ArrayManager and the formulas on its series, and the strategy
module with a recording engine.
"""

import json
import math
import sys
from datetime import datetime, timedelta, timezone
from enum import Enum

import numpy as np
from orvan_ctastrategy.qmr import (
    BOLL,
    CROSS,
    EMA,
    KDJ,
    MACD,
    ArrayManager,
    BarGenerator,
    Direction,
    Exchange,
    Offset,
    TickData,
    _accelerator,
)
from wq_backtest.data.market_data import TickSeries
from wq_backtest.run.tick_loop import tick_rows

SYMBOL, EXCHANGE, GATEWAY = "IB2406", Exchange.CFFEX, "SIM"
BAR_FIELDS = (
    "symbol",
    "exchange",
    "datetime",
    "interval",
    "volume",
    "turnover",
    "open_interest",
    "open_price",
    "high_price",
    "low_price",
    "close_price",
    "gateway_name",
)


def describe(x):
    """A JSON-able description that tells apart whatever a host could tell apart."""
    if x is None or isinstance(x, (bool, str)):
        return x
    if isinstance(x, float) and type(x) is float:
        return ["float", x.hex()]
    if isinstance(x, int) and type(x) is int:
        return ["int", x]
    if isinstance(x, datetime):
        return [type(x).__name__, x.isoformat(), x.fold, repr(x.tzinfo)]
    if isinstance(x, Enum):
        return ["enum", type(x).__name__, x.name]
    if isinstance(x, np.ndarray):
        return ["ndarray", str(x.dtype), list(x.shape), x.flags.c_contiguous, x.flags.writeable, x.tobytes().hex()]
    if isinstance(x, np.generic):
        return ["numpy", type(x).__name__, x.tobytes().hex()]
    if isinstance(x, (list, tuple)):
        return [type(x).__name__, [describe(v) for v in x]]
    if isinstance(x, dict):
        return ["dict", [[describe(k), describe(v)] for k, v in x.items()]]
    if hasattr(x, "__dataclass_fields__"):
        return [type(x).__name__, [[name, describe(getattr(x, name, "<unset>"))] for name in x.__dataclass_fields__]]
    return ["object", type(x).__name__, repr(x)]


def outcome(function, *args):
    try:
        return ["ok", describe(function(*args))]
    except Exception as exc:  # every exception is part of what is compared
        return ["raised", type(exc).__name__, str(exc)]


def columns(rng, n):
    """The tick columns of one stream."""
    times = np.empty(n, dtype=np.int64)
    price = np.empty(n)
    volume = np.empty(n)
    t = np.datetime64("2024-03-04T09:00:00", "us").astype(np.int64)
    p, v = 3000.0, 0.0
    half_second = 500_000
    for i in range(n):
        r = rng.random()
        if r < 0.10:
            step = 0  # same time as the previous tick
        elif r < 0.13:
            step = int(rng.integers(1, 20)) * 60_000_000 + int(rng.integers(0, 60_000_000))  # minutes of silence
        elif r < 0.14:
            step = 3 * 3600 * 1_000_000  # a lunch break
        elif r < 0.145:
            step = 17 * 3600 * 1_000_000  # overnight: the running volume starts again
            v = float(rng.integers(0, 5))
        else:
            step = half_second * int(rng.integers(1, 4))
        t += step
        p = round(p + float(rng.choice([-0.4, -0.2, 0.0, 0.2, 0.4])), 1)
        v += float(rng.integers(0, 12))
        times[i] = t
        # About one tick in twelve carries quotes but no trade.
        price[i] = 0.0 if rng.random() < 0.08 else p
        volume[i] = v
    bid = np.where(rng.random(n) < 0.1, 0.0, price - 0.2)
    ask = np.where(bid == 0.0, 0.0, price + 0.2)
    return TickSeries("stream", times.astype("M8[us]"), price, volume, bid, ask)


def odd_tick(rng, previous):
    """A tick of a kind the backtester never makes, built with TickData(...) after `previous`."""
    kind = int(rng.integers(0, 7))
    dt, price, volume = previous.datetime, previous.last_price or 3000.0, previous.volume
    fields = dict(volume=volume, last_price=price, gateway_name=GATEWAY)
    if kind == 0:
        dt = dt - timedelta(seconds=int(rng.integers(1, 90)))  # older than the previous tick
    elif kind == 1:
        fields.update(last_price=int(price), volume=int(volume) + 3)
    elif kind == 2:
        fields.update(last_price=np.float64(price + 0.2), volume=np.float64(volume + 1))
    elif kind == 3:
        dt = (dt + timedelta(seconds=1)).replace(fold=1)
    elif kind == 4:
        dt = (dt + timedelta(seconds=1)).replace(tzinfo=timezone.utc)
    elif kind == 5:
        dt = dt + timedelta(seconds=2)
        fields.update(open_interest=7)
    else:
        tick = TickData(SYMBOL, EXCHANGE, dt + timedelta(seconds=1), **fields)
        del tick.volume  # a field the bar generator reads, missing
        return tick
    return TickData(SYMBOL, EXCHANGE, dt, **fields)


def tick_stream(seed, n):
    rng = np.random.default_rng(seed)
    series = columns(rng, n)
    ticks = []
    for tick in tick_rows(series, 0, n, SYMBOL, EXCHANGE, GATEWAY):
        ticks.append(tick)
        if rng.random() < 0.02:
            ticks.append(odd_tick(rng, tick))
    return ticks


def formulas(am):
    close, high, low = am.close, am.high, am.low
    fast, slow = EMA(close, 3), EMA(close, 7)
    gappy = close.copy()
    gappy[::4] = math.nan
    return [
        outcome(EMA, close, 1),
        fast,
        slow,
        outcome(EMA, close, 20),
        outcome(EMA, close[::2], 5),
        outcome(EMA, gappy, 3),
        outcome(EMA, list(close[-5:]), 4),
        outcome(EMA, close, np.int64(3)),
        outcome(EMA, close, 0),
        outcome(EMA, close, True),
        outcome(CROSS, fast, slow),
        outcome(CROSS, slow, fast),
        outcome(CROSS, fast, float(close[-1])),
        outcome(CROSS, list(fast), slow),
        outcome(CROSS, fast[1:], slow),
        outcome(MACD, close, 3, 7, 2),
        outcome(KDJ, close, high, low, 5, 2, 2),
        outcome(BOLL, close, 5, 2),
    ]


def drive_host(ticks, size):
    """Bar generator -> window -> formulas, with the state after every tick."""
    log = []
    am = ArrayManager(size=size)

    def on_bar(bar):
        log.append(["bar", type(bar).__name__, [describe(getattr(bar, f)) for f in BAR_FIELDS]])
        log.append(["update_bar", outcome(am.update_bar, bar)])
        log.append(
            [
                "window",
                am.count,
                am.inited,
                [describe(s) for s in (am.open, am.high, am.low, am.close, am.volume, am.turnover, am.open_interest)],
            ]
        )
        log.append(["formulas", describe(formulas(am))])

    bg = BarGenerator(on_bar)
    for tick in ticks:
        log.append(["tick", outcome(bg.update_tick, tick)])
        log.append(
            [
                "state",
                describe(bg.bar),
                describe(bg._bar_end),
                describe(bg.last_tick.datetime) if bg.last_tick is not None else None,
            ]
        )
    log.append(["generate", outcome(bg.generate)])
    return log


class RecordingEngine:
    """The cta_engine protocol, every call recorded with its arguments described."""

    def __init__(self):
        self.calls = []

    def write_log(self, msg, strategy):
        self.calls.append(["write_log", msg])

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        self.calls.append(["load_bar", vt_symbol, days, describe(interval), use_database])

    def load_tick(self, vt_symbol, days, callback):
        self.calls.append(["load_tick", vt_symbol, days])

    def put_strategy_event(self, strategy):
        self.calls.append(["put_event", describe(strategy.get_variables())])

    def get_pricetick(self, strategy):
        self.calls.append(["get_pricetick"])
        return 0.2

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        self.calls.append(
            [
                "send_order",
                describe(direction),
                describe(offset),
                describe(price),
                describe(volume),
                stop,
                lock,
                describe(strategy.S1),
                describe(strategy.S2),
            ]
        )
        return [f"SIM.{len(self.calls)}"]

    def cancel_order(self, strategy, vt_orderid):
        self.calls.append(["cancel_order", vt_orderid])

    def cancel_all(self, strategy):
        self.calls.append(["cancel_all"])


def drive_strategy(ticks, setting):
    from wq_minute_ib import WQibMinute

    engine = RecordingEngine()
    strategy = WQibMinute(engine, "diff", f"{SYMBOL}.{EXCHANGE.value}", setting)
    strategy.on_init()
    strategy.inited = True
    strategy.on_start()
    for tick in ticks:
        engine.calls.append(["on_tick", outcome(strategy.on_tick, tick)])
    fills = [(Direction.LONG, Offset.OPEN), (Direction.SHORT, Offset.CLOSE)]
    for direction, offset in fills:
        from orvan_ctastrategy.qmr import TradeData

        trade = TradeData(SYMBOL, EXCHANGE, "1", "1", direction, offset, 3000.0, 1, ticks[-1].datetime, GATEWAY)
        engine.calls.append(["on_trade", outcome(strategy.on_trade, trade)])
    strategy.on_stop()
    engine.calls.append(
        [
            "variables",
            describe(strategy.get_variables()),
            describe(strategy.S1),
            describe(strategy.S2),
            strategy.buySig,
            strategy.sellSig,
        ]
    )
    return engine.calls


def main():
    seed, n = int(sys.argv[1]), int(sys.argv[2])
    speedups = _accelerator.speedups
    report = {
        "host": "accelerated" if speedups is not None else "reference",
        "types": [t.__module__ + "." + t.__qualname__ for t in (TickData, BarGenerator, ArrayManager)],
        "host_log": drive_host(tick_stream(seed, n), size=12),
        "strategy_log": drive_strategy(tick_stream(seed, n), {"WQ1": 3, "WQ2": 7}),
    }
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
