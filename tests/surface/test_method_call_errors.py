"""Wrong calls of the methods raise the TypeError a Python function of the same shape raises."""

import types

import pytest
from surface_expectations import reference_function

import wq_minute_ib

WQibMinute = wq_minute_ib.WQibMinute

S = object()  # stands in for the strategy instance in a class-level call
X = object()  # any argument value

# (method, "class" or "bound", positional arguments, keyword arguments)
BAD_CALLS = [
    ("on_init", "class", (), {}),
    ("on_init", "class", (S, X), {}),
    ("on_init", "bound", (X,), {}),
    ("on_init", "bound", (), {"x": X}),
    ("on_init", "bound", (), {"self": S}),
    ("on_init", "class", (), {"self": S, "x": X}),
    ("on_tick", "class", (), {}),
    ("on_tick", "class", (S,), {}),
    ("on_tick", "bound", (), {}),
    ("on_tick", "bound", (X, X), {}),
    ("on_tick", "class", (S, X), {"tick": X}),
    ("on_tick", "class", (), {"tick": X, "self": S, "x": X}),
    ("on_tick", "class", (S, X, X), {"x": X}),
    ("on_tick", "bound", (), {"": X}),
    ("on_tick", "bound", (), {1: 2}),
    ("on_tick", "class", (S,), {1: 2, "tick": X}),
    ("on_bar", "bound", (), {"tick": X}),
    ("on_bar", "bound", (X, X, X), {}),
    ("__init__", "class", (), {}),
    ("__init__", "class", (S,), {}),
    ("__init__", "bound", (X,), {}),
    ("__init__", "bound", (X, X), {}),
    ("__init__", "bound", (X, X, X, X, X), {}),
    ("__init__", "bound", (X, X, X), {"setting": X, "strategy_name": X}),
    ("__init__", "bound", (X, X, X), {"settings": X}),
    ("get_indicator", "bound", (X,), {}),
    ("get_indicator", "class", (), {"bar": X}),
    ("get_signal", "bound", (), {}),
    ("get_signal", "bound", (X, X), {}),
    ("get_signal", "class", (), {"bar": X}),
    ("on_trade", "class", (), {"trade": X}),
    ("on_trade", "bound", (X,), {"trade": X}),
    ("on_trade", "bound", (), {"trade": X, "fill": X}),
    ("on_start", "bound", (X,), {}),
    ("on_start", "class", (S,), {"self": S}),
    ("on_stop", "bound", (), {"reason": X}),
    ("on_stop", "class", (S, X, X), {}),
]


def call_id(case):
    name, form, args, kwargs = case
    shown = ["S" if a is S else "x" for a in args] + ["%s=" % k for k in kwargs]
    return "%s.%s(%s)" % (form, name, ", ".join(map(str, shown)))


def invoke(target, form, strategy, args, kwargs):
    args = tuple(strategy if a is S else a for a in args)
    kwargs = {k: strategy if v is S else v for k, v in kwargs.items()}
    if form == "bound":
        target = (
            types.MethodType(target, strategy)
            if isinstance(target, types.FunctionType)
            else target.__get__(strategy, WQibMinute)
        )
    with pytest.raises(TypeError) as caught:
        target(*args, **kwargs)
    assert type(caught.value) is TypeError
    return str(caught.value)


@pytest.fixture
def strategy(engine):
    return WQibMinute(engine, "surface", "IF888.CFFEX", {})


@pytest.mark.parametrize("case", BAD_CALLS, ids=[call_id(c) for c in BAD_CALLS])
def test_bad_call_message_matches_a_python_function(strategy, engine, case):
    name, form, args, kwargs = case
    expected = invoke(reference_function(name, wq_minute_ib), form, strategy, args, kwargs)
    engine.clear()
    assert invoke(WQibMinute.__dict__[name], form, strategy, args, kwargs) == expected
    assert engine.calls == []


def test_bound_call_through_attribute_access_gives_the_same_message(strategy):
    # obj.meth(...) may skip making a bound method; the message must not change.
    with pytest.raises(TypeError) as caught:
        strategy.on_tick()
    assert str(caught.value) == "WQibMinute.on_tick() missing 1 required positional argument: 'tick'"
    with pytest.raises(TypeError) as caught:
        strategy.on_start(1)
    assert str(caught.value) == "WQibMinute.on_start() takes 1 positional argument but 2 were given"
