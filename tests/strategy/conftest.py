"""Fixtures that build strategies and swap the module's engine functions for test doubles."""

import pytest
from strategy_support import VT_SYMBOL, CallRecorder, Crossing, make_bar, make_tick, minute


@pytest.fixture
def crossing(strategy_module, monkeypatch):
    fake = Crossing()
    monkeypatch.setattr(strategy_module, "CROSS", fake)
    return fake


@pytest.fixture
def ema(strategy_module, monkeypatch):
    recorder = CallRecorder(strategy_module.EMA)
    monkeypatch.setattr(strategy_module, "EMA", recorder)
    return recorder


@pytest.fixture
def make_strategy(strategy_module, engine):
    def make(setting=None, cls=None):
        cls = cls or strategy_module.WQibMinute
        return cls(engine, "wq_demo", VT_SYMBOL, {} if setting is None else setting)

    return make


@pytest.fixture
def ready(make_strategy, engine, crossing):
    """A started strategy with a stored tick and a window one bar short of full.

    The next on_bar fills the window and runs the whole bar path; the engine's
    record starts empty.
    """

    def ready(setting=None, price=12.0, cls=None):
        strategy = make_strategy(setting, cls)
        crossing.watch(strategy)
        strategy.on_start()
        strategy.on_tick(make_tick(price))
        for n in range(strategy.am.size - 1):
            strategy.on_bar(make_bar(10.0 + n, minute(n)))
        engine.clear()
        return strategy

    return ready
