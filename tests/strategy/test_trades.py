"""on_trade: each fill sets offset to the next kind of order and refreshes the display."""

import pytest
from orvan_ctastrategy.qmr import Direction
from strategy_support import PUT_EVENT, Boom, make_trade


class Side:
    """A fill direction outside the engine's enum, carrying only a value."""

    def __init__(self, value):
        self.value = value


class NoDirection:
    """A fill without a direction: reading it raises AttributeError."""


MAPPING = [
    ("buy", Direction.LONG, "open", "close"),
    ("buy", Direction.SHORT, "close", "open"),
    ("sell", Direction.LONG, "close", "open"),
    ("sell", Direction.SHORT, "open", "close"),
    ("buy", Direction.LONG, "close", "close"),
    ("sell", Direction.SHORT, "close", "close"),
    ("buy", Direction.NET, "open", "open"),
    ("sell", Side("多 "), "close", "close"),
    ("buy", Side("long"), "close", "close"),
    ("sell", Side(None), "open", "open"),
    ("Buy", Direction.LONG, "open", "open"),
    ("SELL", Direction.SHORT, "open", "open"),
    ("hold", None, "close", "close"),  # not examined: no direction needed
]


def fill(side):
    return NoDirection() if side is None else make_trade(side)


@pytest.mark.parametrize("running", [False, True], ids=["idle", "running"])
@pytest.mark.parametrize("direction, side, before, after", MAPPING)
def test_fill_sets_the_next_offset(make_strategy, engine, running, direction, side, before, after):
    s = make_strategy({"direction": direction, "offset": before})
    if running:
        s.trading = s.grid_ready = True
        s.go_ready = "Done"
    lifecycle = (s.trading, s.grid_ready, s.go_ready)
    engine.clear()

    assert s.on_trade(fill(side)) is None

    assert s.offset == after
    assert engine.calls == [PUT_EVENT]
    assert s.direction == direction
    assert (s.trading, s.grid_ready, s.go_ready) == lifecycle


def test_same_fill_twice_gives_the_same_offset(make_strategy, engine):
    s = make_strategy({"direction": "sell"})
    trade = make_trade(Direction.LONG)
    engine.clear()

    s.on_trade(trade)
    s.on_trade(trade)

    assert s.offset == "open"
    assert engine.calls == [PUT_EVENT, PUT_EVENT]


@pytest.mark.parametrize("bad_fill", [NoDirection(), make_trade("多")], ids=["no direction", "no value"])
def test_unreadable_fill_reaches_the_caller_without_refresh(make_strategy, engine, bad_fill):
    s = make_strategy({"direction": "buy"})
    engine.clear()

    with pytest.raises(AttributeError):
        s.on_trade(bad_fill)

    assert s.offset == "open"
    assert engine.calls == []


def test_failing_refresh_keeps_the_new_offset(make_strategy, engine):
    s = make_strategy({"direction": "buy"})
    exc = Boom()
    engine.fail("put_event", exc)

    with pytest.raises(Boom) as caught:
        s.on_trade(make_trade(Direction.LONG))

    assert caught.value is exc
    assert s.offset == "close"
