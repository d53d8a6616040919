"""get_signal: which crossing element counts, buy before sell, guards and log lines."""

import numpy as np
import pytest
from orvan_ctastrategy.qmr import CROSS as HOST_CROSS
from strategy_support import BUY_SIGNAL_LINE, PRICETICK, SELL_SIGNAL_LINE, Boom, make_bar


class EqualsTrue:
    """Tests false but compares equal to True: equality decides, not truth."""

    def __eq__(self, other):
        return other is True

    def __bool__(self):
        return False

    __hash__ = None


COUNTS = [True, 1, 1.0, np.True_, np.float64(1.0), EqualsTrue()]
DOES_NOT_COUNT = [False, 0, 2, -1, float("nan"), np.False_, None, "True", [True]]
ELEMENTS = [(e, True) for e in COUNTS] + [(e, False) for e in DOES_NOT_COUNT]
ELEMENT_IDS = [f"{type(e).__name__}:{e!r}" if not isinstance(e, EqualsTrue) else "equals-True" for e, _ in ELEMENTS]


@pytest.fixture
def averaged(ready, engine):
    """A ready strategy whose averages are in place; the record holds only get_signal's calls."""

    def averaged(**kwargs):
        s = ready(**kwargs)
        s.get_indicator()
        engine.clear()
        return s

    return averaged


def flags(s):
    return (s.buySig, s.sellSig)


@pytest.mark.parametrize("element, counts", ELEMENTS, ids=ELEMENT_IDS)
def test_buy_element_counts_only_when_equal_to_true(averaged, engine, crossing, element, counts):
    s = averaged()
    crossing.buy = element
    fields = set(vars(s))

    assert s.get_signal(make_bar(10.0)) is None

    assert set(vars(s)) == fields

    if counts:
        assert flags(s) == (True, False)
        assert engine.calls == [PRICETICK, BUY_SIGNAL_LINE]
        assert crossing.calls == ["S1>S2"]
    else:
        assert flags(s) == (False, False)
        assert engine.calls == [PRICETICK]
        assert crossing.calls == ["S1>S2", "S2>S1"]
    assert s.buySig is counts and s.sellSig is False


@pytest.mark.parametrize("element, counts", ELEMENTS, ids=ELEMENT_IDS)
def test_sell_element_counts_only_when_equal_to_true(averaged, engine, crossing, element, counts):
    s = averaged()
    crossing.sell = element

    s.get_signal(make_bar(10.0))

    assert crossing.calls == ["S1>S2", "S2>S1"]
    assert s.buySig is False and s.sellSig is counts
    assert engine.calls == ([PRICETICK, SELL_SIGNAL_LINE] if counts else [PRICETICK])


def test_buy_crossing_wins_over_sell(averaged, engine, crossing):
    s = averaged()
    crossing.buy = crossing.sell = True

    s.get_signal(make_bar(10.0))

    assert flags(s) == (True, False)
    assert crossing.calls == ["S1>S2"]
    assert engine.calls == [PRICETICK, BUY_SIGNAL_LINE]


@pytest.mark.parametrize("bar", [make_bar(1.0), make_bar(99.0), None], ids=["low", "high", "none"])
def test_bar_has_no_influence(averaged, engine, crossing, bar):
    s = averaged()
    crossing.sell = True

    s.get_signal(bar)

    assert flags(s) == (False, True)
    assert engine.calls == [PRICETICK, SELL_SIGNAL_LINE]


def test_signal_lasts_one_bar(averaged, engine, crossing):
    s = averaged()
    crossing.buy = True
    s.get_signal(make_bar(10.0))
    s.get_signal(make_bar(11.0))
    assert flags(s) == (True, False)

    crossing.buy = False
    s.get_signal(make_bar(12.0))

    assert flags(s) == (False, False)
    assert engine.calls == [PRICETICK, BUY_SIGNAL_LINE, PRICETICK, BUY_SIGNAL_LINE, PRICETICK]


@pytest.mark.parametrize("missing", ["price tick", "tick"])
@pytest.mark.parametrize("before", [(True, False), (False, True)])
def test_nothing_to_trade_on_clears_both_flags(averaged, engine, crossing, missing, before):
    s = averaged()
    s.buySig, s.sellSig = before
    if missing == "price tick":
        engine.pricetick = None
    else:
        s.last_tick = None

    s.get_signal(make_bar(10.0))

    assert s.buySig is False and s.sellSig is False
    assert crossing.calls == []
    assert engine.calls == [PRICETICK]


def test_cross_is_looked_up_by_name_at_every_call(averaged, strategy_module, monkeypatch):
    s = averaged()
    monkeypatch.setattr(strategy_module, "CROSS", lambda a, b: [True])
    s.get_signal(None)
    assert flags(s) == (True, False)

    monkeypatch.setattr(strategy_module, "CROSS", lambda a, b: [a is s.S2])
    s.get_signal(None)
    assert flags(s) == (False, True)


@pytest.mark.parametrize("outcome", ["raises", "empty"])
def test_failing_crossing_test_leaves_both_flags(averaged, engine, strategy_module, monkeypatch, outcome):
    s = averaged()
    s.buySig, s.sellSig = False, True
    exc = Boom()

    def cross(a, b):
        if outcome == "raises":
            raise exc
        return []

    monkeypatch.setattr(strategy_module, "CROSS", cross)

    with pytest.raises(Boom if outcome == "raises" else IndexError) as caught:
        s.get_signal(None)

    if outcome == "raises":
        assert caught.value is exc
    assert flags(s) == (False, True)
    assert engine.calls == [PRICETICK]


def test_failing_signal_log_keeps_the_new_flags(averaged, engine, crossing):
    s = averaged()
    s.sellSig = True
    crossing.buy = True
    exc = Boom()
    engine.fail(BUY_SIGNAL_LINE, exc)

    with pytest.raises(Boom) as caught:
        s.get_signal(None)

    assert caught.value is exc
    assert flags(s) == (True, False)


def test_real_crossing_of_the_averages_gives_a_buy(averaged, engine, strategy_module, monkeypatch):
    # Falling closes keep the fast average below the slow one; a jump lifts it above.
    monkeypatch.setattr(strategy_module, "CROSS", HOST_CROSS)
    s = averaged()
    for close in (9.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0):
        s.am.update_bar(make_bar(close))
    s.am.update_bar(make_bar(20.0))
    s.get_indicator()
    engine.clear()

    s.get_signal(None)

    assert flags(s) == (True, False)
    assert engine.calls == [PRICETICK, BUY_SIGNAL_LINE]
