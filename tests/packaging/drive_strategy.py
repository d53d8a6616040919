"""Drives one strategy through start, a run of ticks that crosses the averages both ways, fills and stop.

Run as a script: `python drive_strategy.py MODULE [--reload]` imports MODULE
(importlib, so a package-qualified name works), reloads it when asked, drives
its WQibMinute with the stand-in host's records and prints one JSON document:
where the module came from, its name, the log lines and the orders sent.
Importable too, so a test can drive the plain-Python twin the same way.
"""

import importlib
import json
import sys
from datetime import datetime, timedelta

from orvan_ctastrategy.qmr import CtaTemplate, Direction, Exchange, TickData, TradeData

T0 = datetime(2024, 1, 2, 9, 30)
# Down, then up, then down again: the faster average crosses the slower both ways.
PRICES = [100.0 - i for i in range(6)] + [95.0 + 2 * i for i in range(8)] + [109.0 - 3 * i for i in range(8)]


class Engine:
    def __init__(self):
        self.log, self.orders = [], []

    def write_log(self, msg, strategy):
        self.log.append(msg)

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        self.log.append("load_bar %d" % days)

    def put_strategy_event(self, strategy):
        pass

    def get_pricetick(self, strategy):
        return 0.5

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        self.orders.append([direction.value, offset.value, price, volume])
        return ["ORD.%d" % len(self.orders)]


def drive(mod):
    engine = Engine()
    cls = mod.WQibMinute
    assert issubclass(cls, CtaTemplate)
    s = cls(engine, "drive", "IF2401.CFFEX", {"WQ1": 2, "WQ2": 3, "WQM": 3})
    s.on_init()
    s.on_start()
    for n, price in enumerate(PRICES):
        s.on_tick(TickData("IF2401", Exchange.CFFEX, T0 + timedelta(minutes=n), last_price=price))
    for side in (Direction.LONG, Direction.SHORT):
        s.on_trade(TradeData("IF2401", Exchange.CFFEX, "ORD.1", "T.1", direction=side))
    s.on_stop()
    return {"log": engine.log, "orders": engine.orders, "offset": s.offset}


def main(argv):
    mod = importlib.import_module(argv[1])
    if "--reload" in argv:
        reloaded = importlib.reload(mod)
        assert reloaded is sys.modules[argv[1]]
        mod = reloaded
    result = drive(mod)
    result.update(file=mod.__file__, name=mod.__name__, class_module=mod.WQibMinute.__module__)
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
