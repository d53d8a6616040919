"""Makes the TickData records of a backtest quickly.

Running TickData's dataclass __init__ for every one of a million ticks costs
more than the rest of the engine together, because it stores all twenty-one
fields. A backtest varies only five of them, so each run makes a subclass of
TickData whose class attributes hold the fixed ones (symbol, exchange, the
dataclass defaults); a tick is then a bare instance with five slots filled.
Each tick is still a distinct TickData (isinstance holds, every field reads
as it would, a strategy may keep ticks), and assigning one of the fixed
fields on an instance stores it on that instance only.
"""

import dataclasses

from orvan_ctastrategy.qmr import TickData

VARYING_FIELDS = ("datetime", "last_price", "volume", "bid_price_1", "ask_price_1")


def tick_class(symbol: str, exchange, gateway_name: str = "BACKTEST") -> type:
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


def make_tick(cls, moment, last_price, volume, bid_price_1=0.0, ask_price_1=0.0):
    """One tick of a class from tick_class (the engine inlines this in its loop)."""
    tick = object.__new__(cls)
    tick.datetime = moment
    tick.last_price = last_price
    tick.volume = volume
    tick.bid_price_1 = bid_price_1
    tick.ask_price_1 = ask_price_1
    return tick
