"""Records, expected engine calls and test doubles shared by the strategy tests."""

import weakref
from datetime import datetime, timedelta

from orvan_ctastrategy.qmr import BarData, Exchange, TickData, TradeData

SYMBOL = "IF888"
VT_SYMBOL = "IF888.CFFEX"
T0 = datetime(2024, 1, 2, 9, 30)

BUY_SIGNAL_LINE = ("write_log", "orvix: get_signal BUY")
SELL_SIGNAL_LINE = ("write_log", "orvix: get_signal SELL")
BUY_OK_LINE = ("write_log", "orvix: buy order OK")
SELL_OK_LINE = ("write_log", "orvix: sell order OK")
DIRECTION_ERROR_LINE = ("write_log", "Error: direction not in 'buy' or 'sell' ")
OFFSET_ERROR_LINE = ("write_log", "Error: offset not in 'open' or 'close' ")
INIT_LINE = ("write_log", "orvix: 策略初始化 __init__")
ON_INIT_LINE = ("write_log", "orvix: 策略初始化 on_init")
START_LINE = ("write_log", "orvix: 策略启动 on_start")
STOP_LINE = ("write_log", "orvix: 策略停止 on_stop")
PRICETICK = ("get_pricetick",)
PUT_EVENT = ("put_event",)


def price_line(price):
    return ("write_log", "orvix: price_start: " + format(price, ""))


class Boom(Exception):
    """Raised by the test doubles; tests check the very same object comes back."""


class FalsyTick:
    """A stored tick that is not None yet tests false."""

    last_price = 12.0

    def __bool__(self):
        return False


class RaisingSetting(dict):
    """A setting whose values cannot be read, so the base constructor fails applying it."""

    def __init__(self, exc):
        super().__init__(vol=2)
        self.exc = exc

    def __getitem__(self, name):
        raise self.exc


def make_tick(price, at=T0, volume=0.0):
    return TickData(SYMBOL, Exchange.CFFEX, at, volume=volume, last_price=price)


def make_bar(close, at=T0):
    return BarData(SYMBOL, Exchange.CFFEX, at, open_price=close, high_price=close, low_price=close, close_price=close)


def make_trade(direction):
    return TradeData(SYMBOL, Exchange.CFFEX, "ORD.1", "T.1", direction=direction)


def minute(n, second=0):
    return T0 + timedelta(minutes=n, seconds=second)


class Crossing:
    """Stands in for CROSS: answers each of the two crossing tests with a scripted last element.

    It tells the tests apart by the series it is given, S1 then S2 for "S1
    crossed over S2" (the buy test) and S2 then S1 for the sell test, so a
    strategy that swapped or mixed up its arguments fails loudly.
    """

    def __init__(self):
        self.buy = False
        self.sell = False
        self.calls = []
        self._strategy = lambda: None

    def watch(self, strategy):
        # Held weakly, so the fake never keeps a strategy (or its stored tick) alive.
        self._strategy = weakref.ref(strategy)

    def __call__(self, a, b):
        s = self._strategy()
        if a is s.S1 and b is s.S2:
            self.calls.append("S1>S2")
            return [False, self.buy]
        if a is s.S2 and b is s.S1:
            self.calls.append("S2>S1")
            return [False, self.sell]
        raise AssertionError("CROSS called with series other than (S1, S2) or (S2, S1)")


class CallRecorder:
    """Wraps an engine function, remembering each call's arguments and result."""

    def __init__(self, func):
        self.func = func
        self.calls = []
        self.results = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.func(*args, **kwargs)
        self.results.append(result)
        return result
