"""get_indicator: guards, the price tick in k and key, and the two averages of the window's closes."""

import numpy as np
import pytest
from strategy_support import PRICETICK, Boom, CallRecorder, FalsyTick


@pytest.mark.parametrize("pricetick", [None, 0, 0.0, False, "", []])
def test_no_price_tick_writes_nothing(ready, engine, ema, pricetick):
    s = ready()
    engine.pricetick = pricetick

    assert s.get_indicator() is None

    assert engine.calls == [PRICETICK]
    assert ema.calls == []
    assert s.k == {} and "key" not in vars(s)
    assert not hasattr(s, "S1") and not hasattr(s, "S2")


@pytest.mark.parametrize("stored", [None, FalsyTick()], ids=["none", "falsy"])
def test_no_tick_stored_writes_nothing(make_strategy, engine, ema, stored):
    s = make_strategy()
    s.last_tick = stored
    engine.clear()

    s.get_indicator()

    assert engine.calls == [PRICETICK]
    assert ema.calls == []
    assert s.k == {} and "key" not in vars(s)
    assert not hasattr(s, "S1")


def test_complete_run_stores_price_tick_and_both_averages(ready, engine, ema):
    s = ready({"WQ1": 4, "WQ2": 7})
    engine.pricetick = 0.2

    s.get_indicator()

    assert engine.calls == [PRICETICK]
    (close, period1), kw1 = ema.calls[0]
    (close2, period2), kw2 = ema.calls[1]
    assert len(ema.calls) == 2 and kw1 == kw2 == {}
    assert close is s.am.close and close2 is close
    assert (period1, period2) == (4, 7)
    assert s.S1 is ema.results[0] and s.S2 is ema.results[1]
    assert s.k == {"pricetick": 0.2}
    assert type(s.key) is list and s.key == [0.2]


def test_every_run_replaces_the_single_item_and_key(ready, engine, ema):
    s = ready()
    seen = []
    for pricetick in (0.5, 1, 0.25):
        engine.pricetick = pricetick
        s.get_indicator()
        seen.append(s.key)

    assert s.k == {"pricetick": 0.25}
    assert seen == [[0.5], [1], [0.25]]
    assert seen[0] is not seen[1] is not seen[2]
    assert len(ema.calls) == 6


def test_equal_periods_still_average_twice(ready, ema):
    s = ready({"WQ1": 5, "WQ2": 5})

    s.get_indicator()

    assert [args[1] for args, _ in ema.calls] == [5, 5]
    assert s.S1 is ema.results[0] and s.S2 is ema.results[1]


def test_averages_are_the_hosts_ema_of_the_closes(ready, strategy_module):
    s = ready()
    s.get_indicator()

    np.testing.assert_array_equal(s.S1, strategy_module.EMA(s.am.close, 3))
    np.testing.assert_array_equal(s.S2, strategy_module.EMA(s.am.close, 5))


def test_ema_is_looked_up_by_name_at_every_call(ready, strategy_module, monkeypatch):
    s = ready()
    first = CallRecorder(lambda S, N: ("first", N))
    second = CallRecorder(lambda S, N: ("second", N))

    monkeypatch.setattr(strategy_module, "EMA", first)
    s.get_indicator()
    monkeypatch.setattr(strategy_module, "EMA", second)
    s.get_indicator()

    assert len(first.calls) == len(second.calls) == 2
    assert (s.S1, s.S2) == (("second", 3), ("second", 5))


@pytest.mark.parametrize("failing_call", [0, 1])
def test_failing_average_keeps_what_was_written_before_it(ready, strategy_module, monkeypatch, engine, failing_call):
    s = ready()
    s.get_indicator()
    old_s1, old_s2 = s.S1, s.S2
    engine.pricetick = 0.75
    exc = Boom()
    calls = []

    def ema(S, N):
        calls.append(N)
        if len(calls) - 1 == failing_call:
            raise exc
        return "new"

    monkeypatch.setattr(strategy_module, "EMA", ema)

    with pytest.raises(Boom) as caught:
        s.get_indicator()

    assert caught.value is exc
    assert s.k == {"pricetick": 0.75} and s.key == [0.75]
    assert s.S1 is (old_s1 if failing_call == 0 else "new")
    assert s.S2 is old_s2


def test_failing_price_tick_reaches_the_caller(ready, engine, ema):
    s = ready()
    exc = Boom()
    engine.fail("get_pricetick", exc)

    with pytest.raises(Boom) as caught:
        s.get_indicator()

    assert caught.value is exc
    assert ema.calls == [] and s.k == {}
