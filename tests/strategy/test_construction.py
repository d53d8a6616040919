"""Building a strategy: the setting reaches the parameters, the window is sized, fields start idle."""

import pytest
from strategy_support import INIT_LINE, VT_SYMBOL, Boom, CallRecorder, RaisingSetting


@pytest.fixture
def array_managers(strategy_module, monkeypatch):
    recorder = CallRecorder(strategy_module.ArrayManager)
    monkeypatch.setattr(strategy_module, "ArrayManager", recorder)
    return recorder


@pytest.fixture
def bar_generators(strategy_module, monkeypatch):
    recorder = CallRecorder(strategy_module.BarGenerator)
    monkeypatch.setattr(strategy_module, "BarGenerator", recorder)
    return recorder


def test_default_construction_logs_once_and_starts_idle(make_strategy, engine, strategy_module):
    s = make_strategy()

    assert engine.calls == [INIT_LINE]
    assert engine.callers == [s]
    assert (s.cta_engine, s.strategy_name, s.vt_symbol) == (engine, "wq_demo", VT_SYMBOL)
    assert s.buySig is False and s.sellSig is False
    assert type(s.k) is dict and s.k == {}
    assert s.last_tick is None and s.orderID is None
    assert s.grid_ready is False and s.trading is False
    assert (s.vol, s.direction, s.offset, s.WQ1, s.WQ2, s.WQM) == (1, "buy", "open", 3, 5, 10)
    assert (s.go_ready, s.key, s.note) == ("Waiting", None, "For Minute K-Lines")
    # Written later by the bar path, not by the constructor.
    for name in ("price_start", "S1", "S2"):
        assert not hasattr(s, name)
    # Declared variables read the class defaults until a method assigns them.
    assert "go_ready" not in vars(s) and "key" not in vars(s)


def test_bar_generator_gets_the_instances_own_on_bar(make_strategy, bar_generators):
    s = make_strategy()

    assert len(bar_generators.calls) == 1
    (callback,), kwargs = bar_generators.calls[0]
    assert kwargs == {}
    assert callback == s.on_bar and callback.__self__ is s
    assert s.bg is bar_generators.results[0]


@pytest.mark.parametrize(
    "setting, size, rewritten",
    [
        ({}, 10, False),
        ({"WQ1": 20, "WQ2": 5, "WQM": 10}, 20, True),
        ({"WQ1": 3, "WQ2": 30, "WQM": 10}, 30, True),
        ({"WQ1": 12, "WQ2": 7}, 12, True),
        ({"WQ2": 10}, 10, False),  # equal to the larger period: left alone
        ({"WQ1": 4, "WQ2": 6, "WQM": 40}, 40, False),
    ],
)
def test_window_holds_the_largest_of_the_three_sizes(make_strategy, array_managers, setting, size, rewritten):
    s = make_strategy(setting)

    assert array_managers.calls == [((), {"size": size})]
    assert s.am is array_managers.results[0]
    assert s.am.size == size
    assert s.WQM == size
    assert ("WQM" in vars(s)) == (rewritten or "WQM" in setting)


def test_raised_window_size_stays_on_its_instance(make_strategy, strategy_module):
    big = make_strategy({"WQ1": 20})
    plain = make_strategy()

    assert big.WQM == 20 and plain.WQM == 10
    assert strategy_module.WQibMinute.WQM == 10
    assert big.bg is not plain.bg and big.am is not plain.am and big.k is not plain.k
    assert (big.am.size, plain.am.size) == (20, 10)


def test_periods_that_cannot_be_compared_fail_construction(make_strategy, engine):
    with pytest.raises(TypeError):
        make_strategy({"WQ1": "3"})
    assert engine.calls == []


@pytest.mark.parametrize("failing", ["base constructor", "BarGenerator", "ArrayManager"])
def test_failed_construction_step_reaches_the_caller_without_log(
    make_strategy, engine, strategy_module, monkeypatch, failing
):
    exc = Boom(failing)
    setting = {}
    if failing == "base constructor":
        setting = RaisingSetting(exc)
    else:

        def raiser(*args, **kwargs):
            raise exc

        monkeypatch.setattr(strategy_module, failing, raiser)

    with pytest.raises(Boom) as caught:
        make_strategy(setting)
    assert caught.value is exc
    assert engine.calls == []


def test_failing_construction_log_line_reaches_the_caller(make_strategy, engine):
    exc = Boom()
    engine.fail("write_log", exc)

    with pytest.raises(Boom) as caught:
        make_strategy()
    assert caught.value is exc
    assert engine.calls == [INIT_LINE]
