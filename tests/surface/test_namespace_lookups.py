"""The methods find the engine names in the module namespace on every call, not in a copy."""

import pytest

import wq_minute_ib


class Stand_in:
    def __init__(self):
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return [False]


def construct(engine):
    return wq_minute_ib.WQibMinute(engine, "lookups", "IF888.CFFEX", {})


def indicators(engine):
    strategy = construct(engine)
    strategy.last_tick = object()
    strategy.get_indicator()


def signals(engine):
    strategy = construct(engine)
    strategy.last_tick = object()
    strategy.S1, strategy.S2 = [1.0], [2.0]
    strategy.get_signal(None)


USES = {"BarGenerator": construct, "ArrayManager": construct, "EMA": indicators, "CROSS": signals}


@pytest.mark.parametrize("name, use", USES.items(), ids=USES)
def test_rebinding_a_module_name_is_seen_by_the_next_call(monkeypatch, engine, name, use):
    first, second = Stand_in(), Stand_in()
    monkeypatch.setattr(wq_minute_ib, name, first)
    use(engine)
    assert (first.calls > 0, second.calls) == (True, 0)
    used_before = first.calls
    monkeypatch.setattr(wq_minute_ib, name, second)
    use(engine)
    assert (first.calls, second.calls > 0) == (used_before, True)
