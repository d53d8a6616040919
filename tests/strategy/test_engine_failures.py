"""An engine operation that raises: the same exception reaches the caller, later steps do not run,
and fields written before it keep their new values."""

import pytest
from strategy_support import (
    BUY_SIGNAL_LINE,
    DIRECTION_ERROR_LINE,
    ON_INIT_LINE,
    PRICETICK,
    PUT_EVENT,
    SELL_SIGNAL_LINE,
    START_LINE,
    STOP_LINE,
    Boom,
    make_bar,
    make_tick,
    price_line,
)


def raises_same(exc, call, *args):
    with pytest.raises(Boom) as caught:
        call(*args)
    assert caught.value is exc


# failing record or operation, setting, calls recorded (the failing one last), state afterwards
LIFECYCLE = [
    ("on_init", ON_INIT_LINE, {}, [ON_INIT_LINE], (False, False, "Waiting")),
    ("on_init", "load_bar", {}, [ON_INIT_LINE, ("load_bar", 3)], (False, False, "Waiting")),
    ("on_start", START_LINE, {}, [START_LINE], (False, False, "Waiting")),
    ("on_start", "put_event", {}, [START_LINE, PUT_EVENT], (True, True, "Done")),
    (
        "on_start",
        DIRECTION_ERROR_LINE,
        {"direction": "x"},
        [START_LINE, DIRECTION_ERROR_LINE],
        (False, False, "Waiting"),
    ),
    (
        "on_start",
        STOP_LINE,
        {"direction": "x"},
        [START_LINE, DIRECTION_ERROR_LINE, STOP_LINE],
        (False, False, "Waiting"),
    ),
    (
        "on_start",
        "put_event",
        {"offset": "x"},
        [START_LINE, ("write_log", "Error: offset not in 'open' or 'close' "), STOP_LINE, PUT_EVENT],
        (False, False, "Waiting"),
    ),
    ("on_stop", STOP_LINE, {}, [STOP_LINE], (True, True, "Done")),  # a started strategy
    ("on_stop", "put_event", {}, [STOP_LINE, PUT_EVENT], (False, False, "Waiting")),
]


@pytest.mark.parametrize("callback, target, setting, calls, after", LIFECYCLE)
def test_lifecycle_callback_stops_at_the_failing_operation(
    make_strategy, engine, callback, target, setting, calls, after
):
    s = make_strategy(setting)
    if callback == "on_stop":
        s.on_start()
    engine.clear()
    exc = Boom()
    engine.fail(target, exc)

    raises_same(exc, getattr(s, callback))

    assert engine.calls == calls
    assert (s.trading, s.grid_ready, s.go_ready) == after


ORDERS = [("buy", "buy", "buy"), ("buy", "sell", "cover"), ("sell", "sell", "short"), ("sell", "buy", "sell")]


@pytest.mark.parametrize("which, direction, op", ORDERS)
def test_failing_order_keeps_the_old_id_and_skips_the_rest(ready, engine, crossing, which, direction, op):
    s = ready({"direction": direction, "vol": 2}, price=12.0)
    crossing.buy, crossing.sell = which == "buy", which == "sell"
    s.orderID = previous = ["ORD.earlier"]
    exc = Boom()
    engine.fail(op, exc)

    raises_same(exc, s.on_bar, make_bar(10.0))

    signal_line = BUY_SIGNAL_LINE if which == "buy" else SELL_SIGNAL_LINE
    assert engine.calls == [PRICETICK, PRICETICK, signal_line, price_line(12.0), (op, 12.0, 2)]
    assert s.orderID is previous
    assert s.price_start == 12.0


# failing record or operation, calls recorded; the bar carries a buy signal with direction "buy"
BAR_PATH = [
    ("get_pricetick", [PRICETICK]),
    (BUY_SIGNAL_LINE, [PRICETICK, PRICETICK, BUY_SIGNAL_LINE]),
    (price_line(12.0), [PRICETICK, PRICETICK, BUY_SIGNAL_LINE, price_line(12.0)]),
    (
        "put_event",
        [
            PRICETICK,
            PRICETICK,
            BUY_SIGNAL_LINE,
            price_line(12.0),
            ("buy", 12.0, 1),
            ("write_log", "orvix: buy order OK"),
            PUT_EVENT,
        ],
    ),
]


@pytest.mark.parametrize("target, calls", BAR_PATH, ids=[str(t) for t, _ in BAR_PATH])
def test_bar_path_stops_at_the_failing_operation(ready, engine, crossing, target, calls):
    s = ready(price=12.0)
    crossing.buy = True
    exc = Boom()
    engine.fail(target, exc)

    raises_same(exc, s.on_bar, make_bar(10.0))

    assert engine.calls == calls
    sent = ("buy", 12.0, 1) in calls
    assert (s.orderID is engine.returned[0]) if sent else s.orderID is None
    assert hasattr(s, "price_start") == (price_line(12.0) in calls)
    assert s.buySig is (len(calls) > 1)


def test_failing_generator_leaves_the_earlier_tick_stored(ready, engine):
    s = ready()
    kept = s.last_tick
    exc = Boom()

    class Raising:
        def update_tick(self, tick):
            raise exc

    s.bg = Raising()

    raises_same(exc, s.on_tick, make_tick(13.0))

    assert s.last_tick is kept
    assert engine.calls == []
