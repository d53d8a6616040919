"""Records handed to the strategy are not leaked: after many runs of every path, error paths
included, each record's reference count is back where it started."""

import gc
import sys

import pytest
from orvan_ctastrategy.qmr import Direction
from strategy_support import VT_SYMBOL, Boom, Crossing, RaisingSetting, make_bar, make_tick, make_trade, minute

ROUNDS = 30


class RaisingGenerator:
    def update_tick(self, tick):
        raise Boom()


class Paths:
    """Each method runs one path on a fresh engine and strategy, and drops both."""

    def __init__(self, module, engine_type, monkeypatch):
        self.module = module
        self.engine_type = engine_type
        self.monkeypatch = monkeypatch
        self.setting = {"vol": 2, "WQ1": 4, "direction": "buy"}
        self.bad_setting = RaisingSetting(Boom())
        self.tick = make_tick(4001.0, minute(20, 10), volume=10.0)
        self.later_tick = make_tick(4002.0, minute(21, 10), volume=20.0)
        self.bar = make_bar(4001.0, minute(30))
        self.trade = make_trade(Direction.LONG)
        self.short_trade = make_trade(Direction.SHORT)

    def records(self):
        return [self.setting, self.bad_setting, self.tick, self.later_tick, self.bar, self.trade, self.short_trade]

    def build(self, setting=None, signal=None):
        engine = self.engine_type()
        s = self.module.WQibMinute(engine, "wq_demo", VT_SYMBOL, self.setting if setting is None else setting)
        crossing = Crossing()
        crossing.watch(s)
        crossing.buy, crossing.sell = signal == "buy", signal == "sell"
        self.monkeypatch.setattr(self.module, "CROSS", crossing)
        return s, engine

    def primed(self, signal=None, direction="buy"):
        """Started, tick stored, window one bar short of full."""
        s, engine = self.build(signal=signal)
        s.on_start()
        s.on_tick(self.tick)
        s.direction = direction
        for n in range(s.am.size - 1):
            s.on_bar(make_bar(10.0, minute(n)))
        return s, engine

    @staticmethod
    def expect_boom(call, *args):
        try:
            call(*args)
        except Boom as exc:
            # A re-raised exception object grows its traceback, which holds frames.
            exc.__traceback__ = None
        else:
            raise AssertionError("expected Boom")

    @staticmethod
    def expect_error(call, *args):
        try:
            call(*args)
        except AttributeError:
            pass
        else:
            raise AssertionError("expected AttributeError")

    # construction
    def construct(self):
        s, _ = self.build()
        s.on_init()

    def construct_fails(self):
        self.expect_boom(self.build, self.bad_setting)

    def construct_log_fails(self):
        engine = self.engine_type()
        engine.fail("write_log", Boom())
        self.expect_boom(self.module.WQibMinute, engine, "wq_demo", VT_SYMBOL, self.setting)

    # ticks
    def tick_ignored(self):
        s, _ = self.build()
        for _ in range(3):
            s.on_tick(self.tick)

    def tick_stored(self):
        s, _ = self.build()
        s.on_start()
        for _ in range(3):
            s.on_tick(self.tick)

    def tick_finishes_bar_and_buys(self):
        s, engine = self.build(signal="buy")
        for n in range(s.am.size - 1):
            s.on_bar(make_bar(10.0, minute(n)))
        s.on_start()
        s.on_tick(self.tick)
        s.on_tick(self.later_tick)
        assert engine.calls[-3][0] == "buy"

    def tick_generator_raises(self):
        s, _ = self.build()
        s.on_start()
        s.bg = RaisingGenerator()
        self.expect_boom(s.on_tick, self.tick)

    # bars
    def bar_fills_window(self):
        s, _ = self.build()
        s.on_bar(self.bar)

    def bar_without_tick(self):
        s, _ = self.build()
        for _ in range(s.am.size + 2):
            s.on_bar(self.bar)

    def bar_without_signal(self):
        s, _ = self.primed()
        for _ in range(3):
            s.on_bar(self.bar)

    def bar_buys(self):
        s, engine = self.primed("buy")
        s.on_bar(self.bar)
        assert engine.calls[-3][0] == "buy"

    def bar_sells(self):
        s, engine = self.primed("sell")
        s.on_bar(self.bar)
        assert engine.calls[-3][0] == "sell"

    def bar_with_unknown_direction(self):
        s, _ = self.primed("buy", direction="hold")
        s.on_bar(self.bar)

    def bar_without_price_tick(self):
        s, engine = self.primed("buy")
        engine.pricetick = None
        s.on_bar(self.bar)

    def bar_order_raises(self):
        s, engine = self.primed("sell")
        engine.fail("sell", Boom())
        self.expect_boom(s.on_bar, self.bar)

    def bar_put_event_raises(self):
        s, engine = self.primed("buy")
        engine.fail("put_event", Boom())
        self.expect_boom(s.on_bar, self.bar)

    def bar_pricetick_raises(self):
        s, engine = self.primed()
        engine.fail("get_pricetick", Boom())
        self.expect_boom(s.on_bar, self.bar)

    def bar_average_raises(self):
        s, _ = self.primed()

        def ema(S, N):
            raise Boom()

        self.monkeypatch.setattr(self.module, "EMA", ema)
        self.expect_boom(s.on_bar, self.bar)

    def bar_crossing_raises(self):
        s, _ = self.primed()

        def cross(a, b):
            raise Boom()

        self.monkeypatch.setattr(self.module, "CROSS", cross)
        self.expect_boom(s.on_bar, self.bar)

    # fills
    def trade_sets_offset(self):
        for direction in ("buy", "sell"):
            s, _ = self.build({"direction": direction})
            s.on_trade(self.trade)
            s.on_trade(self.short_trade)

    def trade_outside_directions(self):
        s, _ = self.build({"direction": "hold"})
        s.on_trade(self.trade)

    def trade_unreadable(self):
        s, _ = self.build()
        s.on_trade(self.trade)
        self.expect_error(s.on_trade, make_trade("多"))

    def trade_put_event_raises(self):
        s, engine = self.build()
        engine.fail("put_event", Boom())
        self.expect_boom(s.on_trade, self.trade)


PATH_NAMES = [name for name in vars(Paths) if name.split("_")[0] in ("construct", "tick", "bar", "trade")]


@pytest.mark.parametrize("path", PATH_NAMES)
def test_records_are_released(strategy_module, engine, monkeypatch, path):
    paths = Paths(strategy_module, type(engine), monkeypatch)
    run = getattr(paths, path)
    records = paths.records()
    gc.collect()
    start = [sys.getrefcount(r) for r in records]

    for _ in range(ROUNDS):
        run()
    gc.collect()

    assert [sys.getrefcount(r) for r in records] == start
