"""The thirteen names a strategy imports from the engine, each doing as little as it can.

The callback benchmark's baseline: what remains of a callback's cost on this
host is the strategy's own work plus a handful of trivial Python calls, the
same for every implementation measured.

Only what a strategy relies on is kept: the template stores its engine, sets
its state flags and applies the setting to the declared parameters; every
other operation does nothing or returns a constant. Records are plain objects
the driver builds itself: a tick says whether it completes a bar, a fill
carries a direction with a ``value``.

CROSS reports the crossings of a cycle the driver chooses with
``set_crossings`` (restarted on every call of it), so that a bar can signal
buy and sell in turn, or never signal at all, without any formula running.
"""

from itertools import cycle

PRICETICK = 0.5
ORDER_IDS = ["NULL.1"]

# What EMA hands back whatever its input, and the two results CROSS chooses from.
SERIES = [100.0, 100.0]
CROSSED = [False, True]
NOT_CROSSED = [False, False]


class CtaTemplate:
    author = ""
    parameters = []
    variables = []

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        self.cta_engine = cta_engine
        self.trading = False
        self.inited = False
        self.pos = 0
        for name in self.parameters:
            if name in setting:
                setattr(self, name, setting[name])

    def write_log(self, msg):
        pass

    def load_bar(self, days, interval=None, callback=None, use_database=False):
        pass

    def put_event(self):
        pass

    def get_pricetick(self):
        return PRICETICK

    def buy(self, price, volume, stop=False, lock=False):
        return ORDER_IDS

    def sell(self, price, volume, stop=False, lock=False):
        return ORDER_IDS

    def short(self, price, volume, stop=False, lock=False):
        return ORDER_IDS

    def cover(self, price, volume, stop=False, lock=False):
        return ORDER_IDS


class TickData:
    __slots__ = ("last_price", "completes_bar")

    def __init__(self, last_price, completes_bar=False):
        self.last_price = last_price
        self.completes_bar = completes_bar


class BarData:
    __slots__ = ()


class Side:
    """A fill's direction: only its ``value`` is read."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


LONG = Side("多")
SHORT = Side("空")


class TradeData:
    __slots__ = ("direction",)

    def __init__(self, direction):
        self.direction = direction


class OrderData:
    __slots__ = ()


BAR = BarData()


class BarGenerator:
    __slots__ = ("on_bar",)

    def __init__(self, on_bar):
        self.on_bar = on_bar

    def update_tick(self, tick):
        if tick.completes_bar:
            self.on_bar(BAR)


class ArrayManager:
    __slots__ = ("inited", "close")

    def __init__(self, size=100):
        self.inited = True
        self.close = SERIES

    def update_bar(self, bar):
        pass


_crossings = cycle((NOT_CROSSED,))


def set_crossings(results):
    """Make the coming CROSS calls return `results` in turn, from the first, over and over."""
    global _crossings
    _crossings = cycle(results)


def CROSS(S1, S2):
    return next(_crossings)


def EMA(S, N):
    return SERIES


def RD(N, D=3):
    return N


def MACD(CLOSE, SHORT=12, LONG=26, M=9):
    return SERIES, SERIES, SERIES


def KDJ(CLOSE, HIGH, LOW, N=9, M1=3, M2=3):
    return SERIES, SERIES, SERIES


def BOLL(CLOSE, N=20, P=2):
    return SERIES, SERIES, SERIES
