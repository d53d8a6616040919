"""The callbacks on the stand-in host (host/orvan_ctastrategy): its bar generator, window and formulas.

The engine behind the template answers at once (a constant price tick, a
constant list of order ids), but the stand-in's own Python and numpy code runs
on every call, the same for every implementation.
"""

from datetime import datetime, timedelta

from callback_cases import VT_SYMBOL, bind, started
from orvan_ctastrategy.qmr import BarData, Direction, Exchange, Interval, Offset, TickData, TradeData  # noqa: F401

PRICETICK = 0.5
ORDER_IDS = ["BENCH.1"]
SYMBOL = "IF2401"
T0 = datetime(2024, 1, 2, 9, 30)
WARM_BARS = 12  # the default window holds 10 bars; two more leave a signal in the flags


class NullEngine:
    """The cta_engine protocol with every operation returning at once."""

    __slots__ = ()

    def write_log(self, msg, strategy=None):
        pass

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        pass

    def put_strategy_event(self, strategy):
        pass

    def get_pricetick(self, strategy):
        return PRICETICK

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        return ORDER_IDS


class CountingEngine:
    """Same answers as NullEngine, counting each operation: used to check that a case does what it says."""

    def __init__(self):
        self.counts = dict.fromkeys(("write_log", "load_bar", "put_event", "get_pricetick", "send_order"), 0)

    def write_log(self, msg, strategy=None):
        self.counts["write_log"] += 1

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        self.counts["load_bar"] += 1

    def put_strategy_event(self, strategy):
        self.counts["put_event"] += 1

    def get_pricetick(self, strategy):
        self.counts["get_pricetick"] += 1
        return PRICETICK

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        self.counts["send_order"] += 1
        return ORDER_IDS


def tick_at(minute, price, second=0):
    return TickData(SYMBOL, Exchange.CFFEX, T0 + timedelta(minutes=minute, seconds=second), last_price=price)


def flat_bar(price=100.0):
    return BarData(
        SYMBOL,
        Exchange.CFFEX,
        T0,
        Interval.MINUTE,
        volume=1.0,
        open_price=price,
        high_price=price,
        low_price=price,
        close_price=price,
    )


def trade(direction):
    return TradeData(SYMBOL, Exchange.CFFEX, "1", "1", direction, Offset.OPEN, 100.0, 1.0)


def alternating_price(minute):
    # Closes that swing up and down every minute make the 3-bar average cross
    # the 5-bar one on every bar, buy and sell in turn.
    return 100.0 + (1.0 if minute % 2 else -1.0)


def prepare_tick_no_bar(mod, engine, n):
    s = started(mod, engine)
    s.on_tick(tick_at(0, 100.0))
    # The same tick again and again: each one continues the open minute.
    tick = tick_at(0, 101.0, second=30)
    s.on_tick(tick)
    return s, [tick] * n


def prepare_tick_bar_order(mod, engine, n):
    s = started(mod, engine)
    for minute in range(WARM_BARS):
        s.on_tick(tick_at(minute, alternating_price(minute)))
    # One tick per minute: every call finishes the previous minute's bar,
    # whose close turns the crossing the other way, so every call orders.
    return s, [tick_at(m, alternating_price(m)) for m in range(WARM_BARS, WARM_BARS + n)]


def prepare_bar_no_signal(mod, engine, n):
    s = started(mod, engine)
    s.on_tick(tick_at(0, 100.0))
    # Flat closes: both averages equal, no crossing either way.
    bar = flat_bar()
    for _ in range(WARM_BARS):
        s.on_bar(bar)
    return s, [bar] * n


def prepare_trade(mod, engine, n):
    s = started(mod, engine)
    fills = [trade(Direction.LONG), trade(Direction.SHORT)]
    return s, [fills[i % 2] for i in range(n)]


def prepare_start_stop(mod, engine, n):
    return mod.WQibMinute(engine, "bench", VT_SYMBOL, {}), [None] * n


PREPARES = {
    "tick_no_bar": prepare_tick_no_bar,
    "tick_bar_order": prepare_tick_bar_order,
    "bar_no_signal": prepare_bar_no_signal,
    "trade": prepare_trade,
    "start_stop": prepare_start_stop,
}
CASES = bind("standin", PREPARES, NullEngine)


def check_case(case, mod, n=24):
    engine = CountingEngine()
    s, args = case.prepare_with(mod, engine, n)
    engine.counts = dict.fromkeys(engine.counts, 0)
    case.loop(s, args)
    got = {op: engine.counts[op] for op in case.expect}
    want = {op: per_call * n for op, per_call in case.expect.items()}
    if got != want:
        raise AssertionError(f"{case.name} on {mod.__name__} (stand-in host): expected engine calls {want}, got {got}")
