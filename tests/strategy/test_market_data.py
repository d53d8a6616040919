"""on_tick and on_bar: which ticks are kept, when bars run the steps, and which order each bar sends."""

from decimal import Decimal

import numpy as np
import pytest
from strategy_support import (
    BUY_OK_LINE,
    BUY_SIGNAL_LINE,
    DIRECTION_ERROR_LINE,
    PRICETICK,
    PUT_EVENT,
    SELL_OK_LINE,
    SELL_SIGNAL_LINE,
    FalsyTick,
    make_bar,
    make_tick,
    minute,
    price_line,
)

SIGNAL_LINES = {"buy": [BUY_SIGNAL_LINE], "sell": [SELL_SIGNAL_LINE], None: []}


class TickRecorder:
    """Takes the place of the bar generator to see which ticks reach it."""

    def __init__(self):
        self.ticks = []

    def update_tick(self, tick):
        self.ticks.append(tick)


def signal(crossing, which):
    crossing.buy = which == "buy"
    crossing.sell = which == "sell"


# grid_ready, signal, direction -> order sent (None: no order), line after the price line (None: no price line)
DECISIONS = [
    (True, "buy", "buy", "buy", BUY_OK_LINE),
    (True, "buy", "sell", "cover", BUY_OK_LINE),
    (True, "sell", "sell", "short", SELL_OK_LINE),
    (True, "sell", "buy", "sell", SELL_OK_LINE),
    (True, "buy", "Buy", None, DIRECTION_ERROR_LINE),
    (True, "buy", "buy ", None, DIRECTION_ERROR_LINE),
    (True, "buy", None, None, DIRECTION_ERROR_LINE),
    (True, "sell", "SELL", None, DIRECTION_ERROR_LINE),
    (True, "sell", "", None, DIRECTION_ERROR_LINE),
    (True, None, "buy", None, None),
    (True, None, "sell", None, None),
    (True, None, "hold", None, None),
    (1, "buy", "buy", "buy", BUY_OK_LINE),  # 1 == True
    (False, "buy", "buy", None, None),
    (False, "sell", "sell", None, None),
    (None, "buy", "sell", None, None),
    (2, "buy", "buy", None, None),  # true, but not equal to True
    ("yes", "sell", "buy", None, None),
]


@pytest.mark.parametrize("grid_ready, which, direction, order, line", DECISIONS)
def test_order_decision(ready, engine, crossing, grid_ready, which, direction, order, line):
    s = ready({"vol": 3}, price=12.0)
    s.grid_ready = grid_ready
    s.direction = direction
    signal(crossing, which)

    assert s.on_bar(make_bar(10.0)) is None

    acted = line is not None
    expected = [PRICETICK, PRICETICK] + SIGNAL_LINES[which]
    if acted:
        expected.append(price_line(12.0))
        if order:
            expected.append((order, 12.0, 3))
        expected.append(line)
    expected.append(PUT_EVENT)
    assert engine.calls == expected
    assert engine.callers == [s] * len(expected)

    if order:
        assert engine.returned == [s.orderID]
        assert s.orderID is engine.returned[0]
    else:
        assert s.orderID is None
    if acted:
        assert s.price_start == 12.0
    else:
        assert not hasattr(s, "price_start")
    # The bar path never clears the signal it acted on.
    assert (s.buySig, s.sellSig) == (which == "buy", which == "sell")


def test_each_bar_with_a_signal_sends_again_and_keeps_the_latest_id(ready, engine, crossing):
    s = ready()
    signal(crossing, "sell")
    for _ in range(3):
        s.on_bar(make_bar(10.0))

    assert [c for c in engine.calls if c[0] == "sell"] == [("sell", 12.0, 1)] * 3
    assert s.orderID is engine.returned[-1]
    assert len(set(map(id, engine.returned))) == 3


@pytest.mark.parametrize("result", [None, [], "ORD.x", 0, object()], ids=["none", "empty", "text", "zero", "object"])
def test_whatever_the_order_call_returns_becomes_the_order_id(ready, engine, crossing, result):
    s = ready({"direction": "sell"})
    engine.order_ids = iter([result])
    signal(crossing, "buy")

    s.on_bar(make_bar(10.0))

    assert s.orderID is result
    assert engine.calls[-3:] == [("cover", 12.0, 1), BUY_OK_LINE, PUT_EVENT]


class FormatsItself:
    def __format__(self, format_spec):
        return "<%r>" % format_spec


@pytest.mark.parametrize(
    "price, text",
    [
        (12.0, "12.0"),
        (12, "12"),
        (3897.5, "3897.5"),
        (Decimal("12.50"), "12.50"),
        (np.float64(0.1), "0.1"),
        (FormatsItself(), "<''>"),
    ],
    ids=["float", "int", "fraction", "decimal", "numpy", "format-protocol"],
)
def test_order_price_is_the_stored_ticks_last_price_as_is(ready, engine, crossing, price, text):
    s = ready(price=price)
    signal(crossing, "buy")

    s.on_bar(make_bar(99.0))

    assert ("write_log", "orvix: price_start: " + text) in engine.calls
    (order,) = [c for c in engine.calls if c[0] == "buy"]
    assert order[1] is price and s.price_start is price


@pytest.mark.parametrize(
    "which, direction, op",
    [("buy", "buy", "buy"), ("buy", "sell", "cover"), ("sell", "sell", "short"), ("sell", "buy", "sell")],
)
def test_every_order_uses_the_stored_price_object(ready, engine, crossing, which, direction, op):
    price = FormatsItself()
    s = ready({"direction": direction}, price=price)
    signal(crossing, which)

    s.on_bar(make_bar(99.0))

    (order,) = [c for c in engine.calls if c[0] == op]
    assert order[1] is price and s.price_start is price


def test_bar_finished_inside_update_tick_is_priced_from_the_earlier_tick(make_strategy, engine, crossing):
    s = make_strategy()
    crossing.watch(s)
    signal(crossing, "buy")
    for n in range(s.am.size - 1):
        s.on_bar(make_bar(10.0, minute(n)))  # no tick yet: only fills the window
    s.on_start()
    first = make_tick(4001.0, minute(20, 10), volume=100.0)
    later = make_tick(4005.0, minute(21, 5), volume=130.0)
    s.on_tick(first)
    engine.clear()

    s.on_tick(later)

    assert engine.calls == [
        PRICETICK,
        PRICETICK,
        BUY_SIGNAL_LINE,
        price_line(4001.0),
        ("buy", 4001.0, 1),
        BUY_OK_LINE,
        PUT_EVENT,
    ]
    assert s.last_tick is later
    assert s.am.close[-1] == 4001.0  # the finished minute bar reached the window


def test_ticks_become_bars_end_to_end(make_strategy, engine, strategy_module):
    # Real generator, window, averages and crossing: falling prices then a jump give one buy.
    s = make_strategy({"WQ1": 2, "WQ2": 4, "WQM": 6})
    s.on_start()
    prices = [20.0, 19.0, 18.0, 17.0, 16.0, 15.0, 14.0, 30.0, 30.5]
    for n, price in enumerate(prices):
        s.on_tick(make_tick(price, minute(n, 30)))

    orders = [c for c in engine.calls if c[0] in ("buy", "sell", "short", "cover")]
    assert orders == [("buy", 30.0, 1)]
    assert engine.calls.count(BUY_SIGNAL_LINE) == 1
    assert SELL_SIGNAL_LINE not in engine.calls


@pytest.mark.parametrize(
    "trading, taken", [(False, False), (None, False), (0, False), ("", False), (1, True), ("yes", True)]
)
def test_tick_is_taken_only_while_trading_tests_true(make_strategy, engine, trading, taken):
    s = make_strategy()
    s.bg = TickRecorder()
    s.trading = trading
    tick = make_tick(12.0)
    engine.clear()

    s.on_tick(tick)

    assert s.bg.ticks == ([tick] if taken else [])
    assert s.last_tick is (tick if taken else None)
    assert engine.calls == []


def test_tick_while_trading_goes_to_the_generator_then_is_stored(ready, engine):
    s = ready()
    s.bg = TickRecorder()
    tick = make_tick(13.0, minute(30))

    s.on_tick(tick)

    assert s.bg.ticks == [tick] and s.last_tick is tick
    assert engine.calls == []


def test_stopped_strategy_keeps_its_last_tick_and_sends_nothing(ready, engine, crossing):
    s = ready(price=12.0)
    kept = s.last_tick
    s.on_stop()
    signal(crossing, "buy")
    engine.clear()

    s.on_tick(make_tick(15.0, minute(40)))
    s.on_bar(make_bar(10.0))

    assert s.last_tick is kept
    assert engine.calls == [PRICETICK, PRICETICK, BUY_SIGNAL_LINE, PUT_EVENT]


def test_bars_before_the_window_is_full_only_fill_it(make_strategy, engine, ema, crossing):
    s = make_strategy()
    s.on_start()
    s.on_tick(make_tick(12.0))
    engine.clear()

    for n in range(s.am.size - 1):
        s.on_bar(make_bar(float(n), minute(n)))

    assert engine.calls == [] and ema.calls == [] and crossing.calls == []
    assert s.am.close[-1] == float(s.am.size - 2)


class StubWindow:
    """A rolling window whose readiness the test sets."""

    def __init__(self, inited):
        self.inited = inited
        self.close = [10.0] * 10
        self.bars = []

    def update_bar(self, bar):
        self.bars.append(bar)


@pytest.mark.parametrize(
    "inited, runs", [(False, False), (0, False), (None, False), (True, True), (2, True), ("yes", True)]
)
def test_window_readiness_is_a_truth_test(ready, engine, inited, runs):
    s = ready()
    s.am = StubWindow(inited)
    bar = make_bar(10.0)

    s.on_bar(bar)

    assert s.am.bars == [bar]
    assert engine.calls == ([PRICETICK, PRICETICK, PUT_EVENT] if runs else [])


def test_bars_without_a_stored_tick_only_fill_the_window(make_strategy, engine, ema, crossing):
    s = make_strategy()
    s.on_start()
    engine.clear()

    for n in range(2 * s.am.size):
        s.on_bar(make_bar(float(n), minute(n)))

    assert s.am.inited
    assert engine.calls == [] and ema.calls == [] and crossing.calls == []


def test_no_price_tick_clears_an_earlier_signal_and_sends_nothing(ready, engine, crossing):
    s = ready()
    signal(crossing, "buy")
    s.on_bar(make_bar(10.0))
    assert ("buy", 12.0, 1) in engine.calls
    first_id = s.orderID
    engine.pricetick = None
    engine.clear()

    s.on_bar(make_bar(10.0))

    assert engine.calls == [PRICETICK, PRICETICK, PUT_EVENT]
    assert (s.buySig, s.sellSig) == (False, False)
    assert s.orderID is first_id


def test_stored_tick_that_tests_false_passes_the_bar_guard_but_not_the_steps(ready, engine, crossing, ema):
    # The bar path checks for "no tick" by equality with None; the steps use truth.
    s = ready()
    signal(crossing, "sell")
    s.buySig = True
    s.last_tick = FalsyTick()

    s.on_bar(make_bar(10.0))

    assert engine.calls == [PRICETICK, PRICETICK, PUT_EVENT]
    assert (s.buySig, s.sellSig) == (False, False)
    assert ema.calls == [] and crossing.calls == []


def test_overriding_steps_are_called_and_their_flags_compared_with_true(ready, engine, strategy_module):
    class Subclassed(strategy_module.WQibMinute):
        flags = (False, False)

        def get_indicator(self):
            self.steps = getattr(self, "steps", []) + ["indicator"]

        def get_signal(self, bar):
            self.steps.append(bar)
            self.buySig, self.sellSig = self.flags

    s = ready(cls=Subclassed)
    rows = [
        ((2, True), ("sell", 12.0, 1)),  # buy flag true but not equal to True
        ((1, False), ("buy", 12.0, 1)),
        ((np.True_, False), ("buy", 12.0, 1)),
        ((0, np.float64(1.0)), ("sell", 12.0, 1)),
        (("yes", [1]), None),
    ]
    for flag_pair, order in rows:
        s.flags = flag_pair
        bar = make_bar(10.0)
        s.steps = []
        engine.clear()

        s.on_bar(bar)

        assert s.steps == ["indicator", bar]
        assert [c for c in engine.calls if len(c) == 3] == ([order] if order else [])
        assert engine.calls[-1] == PUT_EVENT
