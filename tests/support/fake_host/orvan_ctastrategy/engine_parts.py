"""The thirteen engine names in their smallest working form, for fake hosts.

Every call of one of them is appended to CALLS, so a child can tell whether
importing the strategy module called into the engine.
"""

__all__ = [
    "CtaTemplate", "TickData", "BarData", "TradeData", "OrderData", "BarGenerator", "ArrayManager",
    "CROSS", "RD", "EMA", "MACD", "KDJ", "BOLL",
]

CALLS = []


class CtaTemplate:
    author = ""
    parameters = []
    variables = []

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        CALLS.append("CtaTemplate")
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

    def put_event(self):
        self.cta_engine.put_strategy_event(self)

    def get_pricetick(self):
        return self.cta_engine.get_pricetick(self)


class _Record:
    def __init__(self, **fields):
        CALLS.append(type(self).__name__)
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
    def __init__(self, on_bar):
        CALLS.append("BarGenerator")
        self.on_bar = on_bar

    def update_tick(self, tick):
        pass


class ArrayManager:
    def __init__(self, size=100):
        CALLS.append("ArrayManager")
        self.size = size
        self.inited = False
        self.close = []

    def update_bar(self, bar):
        pass


def _formula(name):
    def formula(*args):
        CALLS.append(name)
        return [False]

    formula.__name__ = formula.__qualname__ = name
    return formula


CROSS = _formula("CROSS")
RD = _formula("RD")
EMA = _formula("EMA")
MACD = _formula("MACD")
KDJ = _formula("KDJ")
BOLL = _formula("BOLL")
