"""Strategies for backtester tests whose orders are known in advance.

ScriptedStrategy places the orders listed in its `script` parameter: a list of
[tick number, operation, price, volume], the tick number counting on_tick calls
from 0, the operation one of buy, sell, short, cover, or cancel_all (whose
price and volume are not used). It records every callback it receives in `events`, with what it saw.
"""

from orvan_ctastrategy.qmr import CtaTemplate


class ScriptedStrategy(CtaTemplate):
    author = "tests"
    script = []
    history_days = 0
    parameters = ["script", "history_days"]
    variables = []

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        super().__init__(cta_engine, strategy_name, vt_symbol, setting)
        self.events = []
        self.ticks_seen = 0
        self.order_ids = []

    def on_init(self):
        self.events.append(("on_init",))
        if self.history_days:
            self.load_bar(self.history_days)

    def on_start(self):
        self.trading = True
        self.events.append(("on_start",))

    def on_stop(self):
        self.trading = False
        self.events.append(("on_stop",))

    def on_bar(self, bar):
        self.events.append(
            ("on_bar", bar.datetime, bar.open_price, bar.high_price, bar.low_price, bar.close_price, bar.volume)
        )

    def on_tick(self, tick):
        n = self.ticks_seen
        self.ticks_seen += 1
        self.events.append(("on_tick", n, tick.datetime, tick.last_price))
        for when, operation, price, volume in self.script:
            if when == n and operation == "cancel_all":
                self.cancel_all()
            elif when == n:
                self.write_log(f"{operation} {price} x {volume}")
                self.order_ids.append(getattr(self, operation)(price, volume))
                self.put_event()

    def on_order(self, order):
        self.events.append(("on_order", order.vt_orderid, order.status.name))

    def on_trade(self, trade):
        self.events.append(
            ("on_trade", trade.direction.value, trade.offset.value, trade.price, trade.volume, trade.datetime, self.pos)
        )
