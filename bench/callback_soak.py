"""The soak: ten million callbacks over every path of the compiled module, on the stand-in host.

Error paths included. Resident memory must stay flat, and the records,
settings and engines handed in must keep their reference counts.
"""

import gc
import sys
import time
from datetime import timedelta

from callback_cases import VT_SYMBOL
from orvan_ctastrategy.qmr import Direction
from standin_host_cases import T0, WARM_BARS, NullEngine, alternating_price, flat_bar, tick_at, trade


def vm_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


class FailingEngine(NullEngine):
    """Every operation raises: the error path out of each callback."""

    __slots__ = ()

    def write_log(self, msg, strategy=None):
        raise RuntimeError("write_log refused")

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        raise RuntimeError("load_bar refused")

    def put_strategy_event(self, strategy):
        raise RuntimeError("put_event refused")

    def get_pricetick(self, strategy):
        raise RuntimeError("get_pricetick refused")

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        raise RuntimeError("send_order refused")


class NoPricetickEngine(NullEngine):
    __slots__ = ()

    def get_pricetick(self, strategy):
        return None


class OrderRefusingEngine(NullEngine):
    __slots__ = ()

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        raise RuntimeError("send_order refused")


class SoakFixture:
    """The objects handed to the strategy during the soak, built once so their reference counts can be watched."""

    def __init__(self, mod):
        self.mod = mod
        self.engine = NullEngine()
        self.failing = FailingEngine()
        self.no_pricetick = NoPricetickEngine()
        self.refusing = OrderRefusingEngine()
        self.setting = {}
        self.setting_sell = {"direction": "sell", "WQ1": 2, "WQ2": 4, "WQM": 3}
        self.setting_bad_direction = {"direction": "Buy"}
        self.setting_bad_offset = {"offset": "Open"}
        self.setting_uncomparable = {"WQ1": "3"}
        self.tick = tick_at(0, 100.0)  # moved to the next minute before each bar-finishing call
        self.tick_inside = tick_at(0, 100.0, second=30)
        self.tick_no_price = tick_at(0, 0.0, second=40)
        self.tick_broken = tick_at(0, 100.0)
        del self.tick_broken.last_price
        self.bar_up = flat_bar(101.0)
        self.bar_down = flat_bar(99.0)
        self.fill_long = trade(Direction.LONG)
        self.fill_short = trade(Direction.SHORT)
        self.fill_net = trade(Direction.NET)
        self.fill_without_direction = trade(None)
        self.minute = 0

        W = mod.WQibMinute
        self.running = W(self.engine, "soak", VT_SYMBOL, self.setting)
        self.running_sell = W(self.engine, "soak-sell", VT_SYMBOL, self.setting_sell)
        self.idle = W(self.engine, "soak-idle", VT_SYMBOL, self.setting)
        self.bad_direction = W(self.engine, "soak-bad-direction", VT_SYMBOL, self.setting_bad_direction)
        self.bad_offset = W(self.engine, "soak-bad-offset", VT_SYMBOL, self.setting_bad_offset)
        self.unpriced = W(self.no_pricetick, "soak-unpriced", VT_SYMBOL, self.setting)
        self.refused = W(self.engine, "soak-refused", VT_SYMBOL, self.setting)
        self.failing_strategy = W(self.engine, "soak-failing", VT_SYMBOL, self.setting)
        for s in (self.running, self.running_sell, self.unpriced, self.refused):
            s.on_start()
            s.on_tick(self.tick)
        for _ in range(WARM_BARS):
            for s in (self.unpriced, self.refused, self.running_sell):
                s.on_bar(self.bar_up)
                s.on_bar(self.bar_down)
        self.refused.cta_engine = self.refusing
        self.failing_strategy.cta_engine = self.failing

    def watched(self):
        names = (
            "engine",
            "failing",
            "no_pricetick",
            "refusing",
            "setting",
            "setting_sell",
            "setting_bad_direction",
            "setting_bad_offset",
            "setting_uncomparable",
            "tick",
            "tick_inside",
            "tick_no_price",
            "tick_broken",
            "bar_up",
            "bar_down",
            "fill_long",
            "fill_short",
            "fill_net",
            "fill_without_direction",
        )
        return {name: getattr(self, name) for name in names}

    def round(self):
        """One pass over every path; returns the number of callbacks made. Ends in the state it started from."""
        calls = 0
        W = self.mod.WQibMinute
        run = self.running
        # A tick of a new minute: the previous bar is finished, signalled and ordered.
        self.minute += 1
        tick = self.tick
        tick.datetime = T0 + timedelta(minutes=self.minute)
        tick.last_price = alternating_price(self.minute)
        run.on_tick(tick)
        self.tick_inside.datetime = tick.datetime + timedelta(seconds=30)
        self.tick_no_price.datetime = tick.datetime + timedelta(seconds=40)
        calls += 1
        for _ in range(40):
            run.on_tick(self.tick_inside)
            run.on_trade(self.fill_long)
            run.on_trade(self.fill_short)
            run.on_trade(self.fill_net)
            self.idle.on_tick(self.tick_inside)
            self.running_sell.on_trade(self.fill_long)
            self.running_sell.on_trade(self.fill_short)
            self.bad_direction.on_trade(self.fill_without_direction)
            calls += 8
        for _ in range(4):
            run.on_tick(self.tick_no_price)
            self.idle.on_start()
            self.idle.on_stop()
            self.bad_direction.on_start()
            self.bad_offset.on_start()
            self.idle.on_init()
            self.unpriced.on_bar(self.bar_up)
            calls += 7
        # Bars straight to on_bar: a buy and a sell signal, each ordering.
        self.running_sell.on_bar(self.bar_up)
        self.running_sell.on_bar(bar=self.bar_down)
        calls += 2
        # Error paths: each call raises, and the exception goes back to the caller.
        for call in (
            lambda: run.on_tick(self.tick_broken),
            lambda: run.on_trade(self.fill_without_direction),
            lambda: self.refused.on_bar(self.bar_up),
            lambda: self.refused.on_bar(self.bar_down),
            lambda: self.failing_strategy.on_init(),
            lambda: self.failing_strategy.on_start(),
            lambda: self.failing_strategy.on_stop(),
            lambda: self.failing_strategy.on_trade(self.fill_long),
            lambda: W(self.engine, "soak-uncomparable", VT_SYMBOL, self.setting_uncomparable),
            lambda: W(self.failing, "soak-failing-init", VT_SYMBOL, self.setting),
            lambda: run.on_tick(),
            lambda: run.on_trade(self.fill_long, self.fill_short),
            lambda: run.on_bar(tick=self.bar_up),
            lambda: run.on_start(self.setting),
        ):
            try:
                call()
            except (RuntimeError, AttributeError, TypeError):
                pass
            else:
                raise AssertionError("an error path of the soak returned normally")
            calls += 1
        # A short-lived instance: construction, a bar into a window that is not ready, gone again.
        W(self.engine, "soak-brief", VT_SYMBOL, self.setting_sell).on_bar(self.bar_up)
        calls += 2
        # Leave the tick that ended the previous round stored again.
        run.on_tick(self.tick_inside)
        calls += 1
        return calls


def soak(mod, total):
    fixture = SoakFixture(mod)
    per_round = fixture.round()
    warm_rounds = max(1, total // per_round // 100)
    for _ in range(warm_rounds):
        fixture.round()
    gc.collect()
    watched = fixture.watched()
    refs_before = {name: sys.getrefcount(obj) for name, obj in watched.items()}
    blocks_before = sys.getallocatedblocks()
    rss_before = vm_rss_kib()
    t0 = time.perf_counter()
    calls = 0
    while calls < total:
        calls += fixture.round()
    elapsed = time.perf_counter() - t0
    gc.collect()
    rss_after = vm_rss_kib()
    blocks_after = sys.getallocatedblocks()
    refs_after = {name: sys.getrefcount(obj) for name, obj in watched.items()}
    return {
        "calls": calls,
        "seconds": elapsed,
        "rss_before_kib": rss_before,
        "rss_after_kib": rss_after,
        "allocated_blocks_before": blocks_before,
        "allocated_blocks_after": blocks_after,
        "refcounts_before": refs_before,
        "refcounts_after": refs_after,
    }
