"""Random misuse of the compiled strategy, for a seed: a process that must end normally.

    python random_misuse.py SEED

Builds strategies with odd settings and engines, then runs random steps on
each: callbacks and engine methods called with records, junk or nothing;
fields set to junk or deleted; the module's engine names (EMA, CROSS,
BarGenerator, ...) replaced by junk and put back; repr, dir and collections
in between. Junk includes objects whose every attribute, truth test, length
or conversion raises or lies, and an engine whose methods sometimes raise
and sometimes return junk. Every exception a step raises is expected; what
must not happen is the process dying. On its last line it prints, as JSON,
how many calls of each callback returned normally and how many calls the
engine got by name, so that a caller can see the steps reached the
strategy's real paths (orders among them) and did not all fail at once.
"""

import faulthandler
import gc
import json
import math
import random
import sys
from datetime import datetime, timedelta

from orvan_ctastrategy.qmr import BarData, Exchange, TickData, TradeData

import wq_minute_ib as module

faulthandler.enable()  # a crash prints where it happened before the process dies

rng = random.Random(int(sys.argv[1]))
T0 = datetime(2024, 1, 2, 9, 30)


class Liar:
    """An object whose every attribute, truth test, length, conversion and call raises or lies."""

    def __getattr__(self, name):
        if rng.random() < 0.5:
            raise RuntimeError(name)
        return junk(1)

    def __bool__(self):
        raise ValueError("no truth")

    def __float__(self):
        return rng.choice([1.0, math.nan, math.inf])

    def __index__(self):
        return rng.randint(-5, 5)

    def __len__(self):
        return rng.randint(0, 3)

    def __getitem__(self, index):
        return junk(1)

    def __iter__(self):
        return iter([junk(1) for _ in range(rng.randint(0, 3))])

    def __call__(self, *args, **kwargs):
        return junk(1)


def junk_record(kind):
    """A tick, bar or trade record (its fields may still be odd)."""
    for _ in range(100):
        value = junk()
        if isinstance(value, kind):
            return value
    return value


def junk(depth=0):
    kind = rng.randrange(16)
    nested = depth < 2
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([0, -1, 1, 3, 2**63, -(2**70)])
    if kind == 2:
        return rng.choice([math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308, 12.5])
    if kind == 3:
        return rng.choice(["", "buy", "sell", "open", "close", "x" * 1000, "\udc80"])
    if kind == 4:
        return Liar()
    if kind == 5 and nested:
        return [junk(depth + 1) for _ in range(rng.randint(0, 4))]
    if kind == 6 and nested:
        names = ["WQ1", "WQ2", "WQM", "vol", "direction", "offset", "author", "", None, 3, math.nan]
        return {rng.choice(names): junk(depth + 1) for _ in range(3)}
    if kind == 7:
        at = T0 + timedelta(seconds=rng.randint(0, 10_000))
        return TickData("IF888", Exchange.CFFEX, at, last_price=rng.choice([10.0, 11.0, math.nan]), volume=1.0)
    if kind == 8:
        at = T0 + timedelta(minutes=rng.randint(0, 100))
        close = rng.choice([10.0, 11.5, math.nan])
        return BarData("IF888", Exchange.CFFEX, at, open_price=10, high_price=12, low_price=9, close_price=close)
    if kind == 9:
        return TradeData("IF888", Exchange.CFFEX, "O.1", "T.1", direction=rng.choice([None, "x", Liar()]))
    if kind == 10:
        return object()
    if kind == 11:
        return rng.randint(-3, 100)
    if kind == 12:
        return b"bytes"
    if kind == 13 and nested:
        return (junk(depth + 1),)
    if kind == 14:
        return Liar
    return rng.random() * 20


class Engine:
    """The engine protocol, by any name: raises now and then, returns junk now and then."""

    def __getattr__(self, name):
        def call(*args, **kwargs):
            engine_calls[name] = engine_calls.get(name, 0) + 1
            draw = rng.random()
            if draw < 0.15:
                raise KeyError(name)
            if draw < 0.3:
                return junk()
            if name == "get_pricetick":
                return 0.2
            if name == "send_order":
                return ["ID.1"]
            return None

        return call


CALLBACKS = ["on_init", "on_start", "on_stop", "on_tick", "on_bar", "on_trade", "get_indicator", "get_signal"]
OTHERS = ["on_order", "on_stop_order", "buy", "sell", "short", "cover", "cancel_all", "write_log", "put_event"]
OTHERS += ["load_bar", "sync_data", "get_pricetick", "send_order"]
FIELDS = ["bg", "am", "buySig", "sellSig", "k", "last_tick", "orderID", "grid_ready", "price_start", "S1", "S2"]
FIELDS += ["vol", "direction", "offset", "WQ1", "WQ2", "WQM", "trading", "inited", "pos", "cta_engine"]
FIELDS += ["key", "note", "go_ready", "variables", "parameters"]
ENGINE_NAMES = ["EMA", "CROSS", "BarGenerator", "ArrayManager", "RD", "MACD", "KDJ", "BOLL", "time", "TickData"]
RECORD_OF = {"on_tick": TickData, "on_bar": BarData, "get_signal": BarData, "on_trade": TradeData}
originals = {name: getattr(module, name) for name in ENGINE_NAMES if hasattr(module, name)}
returned = dict.fromkeys(CALLBACKS, 0)
engine_calls: dict[str, int] = {}


def step(strategy):
    draw = rng.random()
    if draw < 0.6:
        name = rng.choice(CALLBACKS * 3 + ["on_bar"] * 6 + ["on_tick"] * 3 + OTHERS)
        if name in RECORD_OF and rng.random() < 0.6:  # mostly the record it takes, so that paths run on
            args = [junk_record(RECORD_OF[name])]
        else:
            args = [junk() for _ in range(rng.choice([0, 1, 1, 1, 2]))]
        getattr(strategy, name)(*args)
        if name in returned:
            returned[name] += 1
    elif draw < 0.8:
        setattr(strategy, rng.choice(FIELDS), junk())
    elif draw < 0.85:
        delattr(strategy, rng.choice(FIELDS))
    elif draw < 0.9:
        setattr(module, rng.choice(list(originals)), junk() if rng.random() < 0.5 else Liar())
    elif draw < 0.95:
        for name, value in originals.items():
            setattr(module, name, value)
    else:
        repr(strategy)
        dir(strategy)
        gc.collect()


for _ in range(400):
    for name, value in originals.items():
        setattr(module, name, value)
    if rng.random() < 0.3:
        setting = junk()
    else:
        setting = {"WQ1": rng.randint(1, 5), "WQ2": rng.randint(2, 8), "WQM": rng.randint(1, 5)}
    engine = Engine() if rng.random() < 0.9 else junk()
    name = junk() if rng.random() < 0.2 else "wq_random"
    symbol = junk() if rng.random() < 0.2 else "IF888.CFFEX"
    try:
        strategy = module.WQibMinute(engine, name, symbol, setting)
    except Exception:  # noqa: BLE001 (a setting or engine it refuses)
        continue
    for _ in range(rng.randint(1, 80)):
        try:
            step(strategy)
        except Exception:  # noqa: BLE001, S112 (every exception is an allowed outcome)
            continue
for name, value in originals.items():
    setattr(module, name, value)
print(json.dumps({"returned": returned, "engine": engine_calls}))
