"""The strategy reads `direction` and `k` again where its Python reads them again, and sees changes in between.

A host can put a descriptor behind any field. These count every read of
`direction` and `k`, and can answer each read differently, as a host that
changes the field between two reads would: both implementations must read the
same number of times on every path and act on the value of each read.
"""

import pytest
from orvan_ctastrategy.qmr import Direction
from strategy_support import make_bar, make_trade


class Counted:
    """A data descriptor that counts reads; `answers` (when given) are returned, one per read."""

    def __init__(self, name, default):
        self.name, self.default = name, default
        self.reads = 0
        self.answers = []

    def __get__(self, obj, cls=None):
        if obj is None:
            return self
        self.reads += 1
        if self.answers:
            return self.answers.pop(0)
        return obj.__dict__.get(self.name, self.default)

    def __set__(self, obj, value):
        obj.__dict__[self.name] = value


@pytest.fixture
def counted(strategy_module):
    """A subclass with counting descriptors for direction and k, made fresh for each test."""
    direction, k = Counted("direction", "buy"), Counted("k", None)
    cls = type("Counted", (strategy_module.WQibMinute,), {"direction": direction, "k": k})
    return cls, direction, k


def reads_of(descriptor, call):
    before = descriptor.reads
    call()
    return descriptor.reads - before


@pytest.mark.parametrize(
    "direction, side, reads",
    [
        ("buy", Direction.LONG, 1),
        ("sell", Direction.LONG, 2),  # the elif reads it again
        ("hold", Direction.LONG, 2),
    ],
)
def test_on_trade_reads_direction_once_per_test(make_strategy, counted, direction, side, reads):
    cls, d, _ = counted
    s = make_strategy({"direction": direction}, cls)
    assert reads_of(d, lambda: s.on_trade(make_trade(side))) == reads


def test_on_trade_acts_on_the_direction_of_each_read(make_strategy, counted):
    cls, d, _ = counted
    s = make_strategy({"offset": "close"}, cls)
    d.answers = ["hold", "sell"]  # changed between the two tests
    s.on_trade(make_trade(Direction.LONG))
    assert s.offset == "open"  # a long fill while selling opens; with one read it would stay "close"
    assert d.answers == []


def test_get_indicator_reads_k_twice_and_publishes_from_the_second(make_strategy, counted, engine):
    cls, _, k = counted
    s = make_strategy({}, cls)
    s.last_tick = make_trade(Direction.LONG)  # any true value will do as the stored tick
    first, second = {}, {"pricetick": 0.2}
    k.answers = [first, second]
    s.get_indicator()
    assert k.reads == 2
    assert first == {"pricetick": engine.pricetick}
    assert s.key == [0.2]


@pytest.mark.parametrize(
    "signal, direction, reads",
    [
        ("buy", "buy", 1),
        ("buy", "sell", 2),
        ("sell", "sell", 1),
        ("sell", "buy", 2),
        ("buy", "hold", 2),
    ],
)
def test_an_order_reads_direction_once_per_test(ready, crossing, counted, signal, direction, reads):
    cls, d, _ = counted
    s = ready(cls=cls)
    s.direction = direction  # after the start, which would stop a strategy that holds
    setattr(crossing, signal, True)
    assert reads_of(d, lambda: s.on_bar(make_bar(20.0))) == reads


def test_start_reads_direction_once(make_strategy, counted):
    cls, d, _ = counted
    s = make_strategy({}, cls)
    assert reads_of(d, s.on_start) == 1
