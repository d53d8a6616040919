"""What the strategy's calls found (class attributes, methods, module-namespace formulas) is not kept alive.

A class attribute deleted from its class, an override removed from a
subclass, a formula rebound in the module namespace: each is freed the moment
its last owner lets go, after the strategy has used it, as with plain Python
code. And a class attribute whose release runs code that calls the strategy
again is never used after it was released.
"""

import pytest
from orvan_ctastrategy.qmr import Direction, Exchange, TickData, TradeData
from proof_harness import SYMBOL, T0, VT_SYMBOL

import wq_minute_ib


def make_tick(price):
    return TickData(SYMBOL, Exchange.CFFEX, T0, last_price=price)


def make_trade(direction):
    return TradeData(SYMBOL, Exchange.CFFEX, "ORD.1", "T.1", direction=direction)


class Token:
    """Counts itself into `freed` when it goes."""

    def __init__(self, freed, on_free=None):
        self.freed = freed
        self.on_free = on_free

    def __del__(self):
        self.freed.append(self)
        if self.on_free is not None:
            self.on_free()


class Text(str):
    def __new__(cls, text, freed):
        obj = super().__new__(cls, text)
        obj.token = Token(freed)
        return obj


def held_by_closure(token, value):
    return lambda *args: (token, value)[1]


def direction_value(sub, freed):
    sub.direction = Text("buy", freed)


def direction_property(sub, freed):
    token = Token(freed)
    sub.direction = property(lambda self: (token, "buy")[1])


def put_event_override(sub, freed):
    token = Token(freed)
    base_put_event = sub.__mro__[1].put_event
    sub.put_event = lambda self: (token, base_put_event(self))[1]


CLASS_ATTRIBUTES = {
    "a plain class value": ("direction", direction_value),
    "a data descriptor": ("direction", direction_property),
    "a method override": ("put_event", put_event_override),
}


@pytest.fixture
def subclass(strategy_module):
    return type("Sub", (strategy_module.WQibMinute,), {})


@pytest.mark.parametrize("case", list(CLASS_ATTRIBUTES))
def test_a_class_attribute_deleted_from_its_class_is_freed_at_once(case, subclass, engine):
    name, install = CLASS_ATTRIBUTES[case]
    freed = []
    install(subclass, freed)
    s = subclass(engine, "cache", VT_SYMBOL, {})
    for _ in range(3):
        s.on_trade(make_trade(Direction.LONG))  # reads direction, then calls put_event
    assert s.offset == "close"
    assert freed == []
    delattr(subclass, name)
    assert len(freed) == 1, f"{case} outlived its class entry"
    s.on_trade(make_trade(Direction.SHORT))  # the base class's value from now on
    assert s.offset == "open"
    assert engine.calls.count(("put_event",)) == 4


def test_a_formula_rebound_in_the_module_namespace_is_freed_at_once(strategy_module, engine, monkeypatch):
    freed = []
    original = strategy_module.EMA
    monkeypatch.setattr(strategy_module, "EMA", held_by_closure(Token(freed), [1.0, 2.0]))
    s = strategy_module.WQibMinute(engine, "cache", VT_SYMBOL, {})
    s.last_tick = make_tick(12.0)
    for _ in range(3):
        s.get_indicator()
    assert s.S1 == [1.0, 2.0] and freed == []
    strategy_module.EMA = original
    assert len(freed) == 1, "the replaced EMA outlived its binding"
    s.get_indicator()
    assert not isinstance(s.S1, list)  # the host's own EMA again, which answers with an array


def test_a_class_attribute_whose_release_calls_the_strategy_is_not_used_once_released(engine):
    """Replacing the attribute releases the old descriptor before the class's caches are invalidated.

    The old property's getter holds a token whose release calls on_trade, which
    reads direction in the middle of that replacement: it must see the new
    value, never the descriptor being torn down. The compiled module only: in
    that window CPython 3.10's own method cache still answers with the old
    descriptor, so the same steps in plain Python read freed memory.
    """
    freed, seen = [], []
    subclass = type("Sub", (wq_minute_ib.WQibMinute,), {})
    s = subclass(engine, "cache", VT_SYMBOL, {})

    def trade_again():
        s.on_trade(make_trade(Direction.LONG))
        seen.append(s.offset)

    token = Token(freed, on_free=trade_again)
    subclass.direction = property(lambda self, token=token: "buy")
    del token
    s.on_trade(make_trade(Direction.LONG))
    assert s.offset == "close"
    s.offset = "open"
    subclass.direction = "sell"
    assert len(freed) == 1
    assert seen == ["open"]  # a long fill while trading "sell" opens; "buy" would have closed
