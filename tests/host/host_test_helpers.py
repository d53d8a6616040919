"""Hand-built ticks and a recording engine for the host tests."""

from datetime import datetime

from orvan_ctastrategy.qmr import Exchange, TickData

DAY = datetime(2024, 3, 5)


def at(clock: str) -> datetime:
    """'09:00:01.5' -> that time on the test day."""
    hms, _, frac = clock.partition(".")
    h, m, s = (int(p) for p in hms.split(":"))
    micro = int((frac + "000000")[:6]) if frac else 0
    return DAY.replace(hour=h, minute=m, second=s, microsecond=micro)


def make_tick(clock: str, price: float, volume: float = 0.0) -> TickData:
    return TickData(
        symbol="IB2406",
        exchange=Exchange.LOCAL,
        datetime=at(clock),
        volume=volume,
        last_price=price,
        gateway_name="TEST",
    )


class RecordingEngine:
    """Answers the cta_engine protocol and remembers every call with its arguments."""

    def __init__(self, pricetick=0.2, order_ids=("TEST.1",)):
        self.calls = []
        self.pricetick = pricetick
        self.order_ids = list(order_ids)

    def write_log(self, msg, strategy):
        self.calls.append(("write_log", (msg, strategy)))

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        self.calls.append(("load_bar", (vt_symbol, days, interval, callback, use_database)))

    def load_tick(self, vt_symbol, days, callback):
        self.calls.append(("load_tick", (vt_symbol, days, callback)))

    def put_strategy_event(self, strategy):
        self.calls.append(("put_strategy_event", (strategy,)))

    def get_pricetick(self, strategy):
        self.calls.append(("get_pricetick", (strategy,)))
        return self.pricetick

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        self.calls.append(("send_order", (strategy, direction, offset, price, volume, stop, lock)))
        return list(self.order_ids)

    def cancel_order(self, strategy, vt_orderid):
        self.calls.append(("cancel_order", (strategy, vt_orderid)))

    def cancel_all(self, strategy):
        self.calls.append(("cancel_all", (strategy,)))
