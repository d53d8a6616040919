"""The thirteen engine names in plain Python: enough of each to drive every callback.

numpy refuses to load in a subinterpreter, so this host keeps its windows in
lists and computes its formulas in plain arithmetic. It imports nothing, so a
fresh subinterpreter loads it at once: times are whole minutes (ints) and the
two trade directions are plain objects with the engine's values.
"""

__all__ = [
    "CtaTemplate", "TickData", "BarData", "TradeData", "OrderData", "BarGenerator", "ArrayManager",
    "CROSS", "RD", "EMA", "MACD", "KDJ", "BOLL", "Direction", "Offset",
]


class _Value:
    def __init__(self, value):
        self.value = value


class Direction:
    LONG = _Value("多")
    SHORT = _Value("空")


class Offset:
    OPEN = _Value("开")
    CLOSE = _Value("平")


class CtaTemplate:
    author = ""
    parameters = []
    variables = []

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        self.cta_engine = cta_engine
        self.strategy_name = strategy_name
        self.vt_symbol = vt_symbol
        self.inited = False
        self.trading = False
        self.pos = 0
        for name in self.parameters:
            if name in setting:
                setattr(self, name, setting[name])

    def write_log(self, msg):
        self.cta_engine.write_log(msg, self)

    def load_bar(self, days):
        self.cta_engine.load_bar(days, self)

    def put_event(self):
        self.cta_engine.put_strategy_event(self)

    def get_pricetick(self):
        return self.cta_engine.get_pricetick(self)

    def send_order(self, direction, offset, price, volume):
        return self.cta_engine.send_order(self, direction, offset, price, volume)

    def buy(self, price, volume):
        return self.send_order(Direction.LONG, Offset.OPEN, price, volume)

    def sell(self, price, volume):
        return self.send_order(Direction.SHORT, Offset.CLOSE, price, volume)

    def short(self, price, volume):
        return self.send_order(Direction.SHORT, Offset.OPEN, price, volume)

    def cover(self, price, volume):
        return self.send_order(Direction.LONG, Offset.CLOSE, price, volume)


class _Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class TickData(_Record):
    pass


class BarData(_Record):
    pass


class TradeData(_Record):
    pass


class OrderData(_Record):
    pass


class BarGenerator:
    """Finishes a minute bar when a tick of a later minute (tick.datetime, an int) arrives."""

    def __init__(self, on_bar):
        self.on_bar = on_bar
        self.bar = None

    def update_tick(self, tick):
        minute = tick.datetime
        if self.bar is not None and self.bar.datetime != minute:
            self.on_bar(self.bar)
            self.bar = None
        if self.bar is None:
            self.bar = BarData(datetime=minute, close_price=tick.last_price)
        self.bar.close_price = tick.last_price


class ArrayManager:
    def __init__(self, size=100):
        self.size = size
        self.count = 0
        self.close = []
        self.inited = False

    def update_bar(self, bar):
        self.count += 1
        self.close = (self.close + [bar.close_price])[-self.size:]
        self.inited = self.count >= self.size


def EMA(series, period):
    out, alpha = [], 2.0 / (period + 1)
    for x in series:
        out.append(x if not out else alpha * x + (1 - alpha) * out[-1])
    return out


def CROSS(a, b):
    return [False] + [a[i - 1] <= b[i - 1] and a[i] > b[i] for i in range(1, len(a))]


def RD(x, digits=3):
    return round(x, digits)


def MACD(series, short=12, long=26, m=9):
    return [s - l for s, l in zip(EMA(series, short), EMA(series, long))]


def KDJ(*args):
    return []


def BOLL(*args):
    return []

