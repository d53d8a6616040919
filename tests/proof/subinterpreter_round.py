"""One round inside a subinterpreter: import the strategy, drive every callback, check the log.

Run as the code of a subinterpreter (`_testcapi.run_in_subinterp`), with the
fake host in its pure mode first on sys.path and the name of the module to
drive as the last command-line argument. Any failed check raises, which the
subinterpreter reports as -1.
"""

import sys

from orvan_ctastrategy.qmr import Direction, Offset, TickData, TradeData

name = sys.argv[-1]  # the main interpreter's argv: the module to drive comes last
__import__(name)
mod = sys.modules[name]


class Engine:
    def __init__(self):
        self.log, self.orders, self.events = [], [], 0

    def write_log(self, msg, strategy):
        self.log.append(msg)

    def load_bar(self, days, strategy):
        self.log.append(("load_bar", days))

    def put_strategy_event(self, strategy):
        self.events += 1

    def get_pricetick(self, strategy):
        return 0.5

    def send_order(self, strategy, direction, offset, price, volume):
        self.orders.append((direction, offset, price, volume))
        return ["ID.%d" % len(self.orders)]


# Down, then up, then down again: the faster average crosses the slower both ways.
PRICES = [100.0 - i for i in range(6)] + [95.0 + 2 * i for i in range(8)] + [109.0 - 3 * i for i in range(8)]

engine = Engine()
s = mod.WQibMinute(engine, "sub", "IF2401.CFFEX", {"WQ1": 2, "WQ2": 3, "WQM": 3})
s.on_init()
s.on_start()
for n, price in enumerate(PRICES):
    s.on_tick(TickData(datetime=n, last_price=price))
s.on_trade(TradeData(direction=Direction.LONG, offset=Offset.OPEN))
assert s.offset == "close", s.offset
s.on_trade(TradeData(direction=Direction.SHORT, offset=Offset.CLOSE))
assert s.offset == "open", s.offset
s.get_indicator()
s.get_signal(None)
s.on_bar(s.bg.bar)
s.on_stop()
assert "orvix: buy order OK" in engine.log and "orvix: sell order OK" in engine.log, engine.log
assert engine.orders and engine.log[-1] == "orvix: 策略停止 on_stop", engine.log
