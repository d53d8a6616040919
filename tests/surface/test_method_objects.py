"""The nine methods as objects: names, texts, annotations, signatures, binding, keyword calls."""

import inspect
import types

import pytest
from orvan_ctastrategy.qmr import Direction
from surface_expectations import METHOD_NAMES, METHODS, reference_signature

import wq_minute_ib

WQibMinute = wq_minute_ib.WQibMinute
METHOD_DESCRIPTOR_FLAG = 1 << 17


@pytest.fixture
def strategy(engine):
    return WQibMinute(engine, "surface", "IF888.CFFEX", {})


def long_fill():
    return types.SimpleNamespace(direction=Direction.LONG)


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_method_names_texts_and_annotations(name):
    params, doc, annotations = METHODS[name]
    method = WQibMinute.__dict__[name]
    assert method.__name__ == name
    assert method.__qualname__ == "WQibMinute." + name
    assert method.__module__ == "wq_minute_ib"
    assert method.__doc__ == doc
    assert method.__annotations__ == {p: getattr(wq_minute_ib, cls) for p, cls in annotations.items()}


def test_framed_documentation_length():
    assert len(WQibMinute.on_init.__doc__) == 51


def test_annotation_values_are_the_engine_classes_themselves():
    assert WQibMinute.on_tick.__annotations__["tick"] is wq_minute_ib.TickData
    assert WQibMinute.on_bar.__annotations__["bar"] is wq_minute_ib.BarData
    assert WQibMinute.on_trade.__annotations__["trade"] is wq_minute_ib.TradeData


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_signature_through_the_class(name):
    signature = inspect.signature(getattr(WQibMinute, name))
    expected = reference_signature(name, wq_minute_ib)
    assert signature == expected
    assert str(signature) == str(expected)
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in signature.parameters.values())


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_signature_of_the_bound_method_drops_self(strategy, name):
    signature = inspect.signature(getattr(strategy, name))
    expected = reference_signature(name, wq_minute_ib)
    expected = expected.replace(parameters=list(expected.parameters.values())[1:])
    assert signature == expected
    assert str(signature) == str(expected)


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_method_is_a_non_data_descriptor_that_binds_like_a_function(strategy, name):
    method = WQibMinute.__dict__[name]
    assert getattr(WQibMinute, name) is method
    assert type(method).__get__(method, None, WQibMinute) is method
    assert not hasattr(type(method), "__set__")
    assert type(method).__flags__ & METHOD_DESCRIPTOR_FLAG
    bound = getattr(strategy, name)
    assert bound.__self__ is strategy
    assert bound.__func__ is method
    assert bound == getattr(strategy, name)


def test_instance_attribute_shadows_the_method(strategy):
    strategy.on_stop = "shadow"
    assert strategy.on_stop == "shadow"
    assert inspect.signature(WQibMinute.on_stop) == reference_signature("on_stop", wq_minute_ib)


class _Name(str):
    pass


CALL_FORMS = {
    "class, positional": lambda s, t: WQibMinute.on_trade(s, t),
    "class, keywords": lambda s, t: WQibMinute.on_trade(self=s, trade=t),
    "class, keywords reversed": lambda s, t: WQibMinute.on_trade(trade=t, self=s),
    "class, mixed": lambda s, t: WQibMinute.on_trade(s, trade=t),
    "bound, positional": lambda s, t: s.on_trade(t),
    "bound, keyword": lambda s, t: s.on_trade(trade=t),
    "bound, keyword built at run time": lambda s, t: s.on_trade(**{"".join(["tra", "de"]): t}),
    "bound, keyword of a str subclass": lambda s, t: s.on_trade(**{_Name("trade"): t}),
    "explicit __get__": lambda s, t: WQibMinute.__dict__["on_trade"].__get__(s, WQibMinute)(trade=t),
    "bound method object": lambda s, t: types.MethodType(WQibMinute.on_trade, s)(t),
}


@pytest.mark.parametrize("call", CALL_FORMS.values(), ids=CALL_FORMS)
def test_calls_reach_the_method_with_the_right_arguments(strategy, engine, call):
    engine.clear()
    assert call(strategy, long_fill()) is None
    assert strategy.offset == "close"
    assert engine.calls == [("put_event",)]


def test_self_may_be_any_object_as_for_a_function():
    events = []
    duck = types.SimpleNamespace(direction="sell", put_event=lambda: events.append("put_event"))
    WQibMinute.on_trade(self=duck, trade=long_fill())
    assert duck.offset == "open"
    assert events == ["put_event"]


def test_constructor_by_keywords(engine):
    strategy = WQibMinute(setting={"vol": 7}, vt_symbol="IF888.CFFEX", strategy_name="kw", cta_engine=engine)
    assert (strategy.vol, strategy.strategy_name, strategy.vt_symbol) == (7, "kw", "IF888.CFFEX")
    assert engine.calls == [("write_log", "orvix: 策略初始化 __init__")]
