"""CtaTemplate: settings, declared names, and calls forwarded to the engine."""

import pytest
from host_test_helpers import RecordingEngine
from orvan_ctastrategy.qmr import CtaTemplate, Direction, Interval, Offset


class DemoStrategy(CtaTemplate):
    author = "tester"
    parameters = ["vol", "direction"]
    variables = ["signal"]

    vol = 1
    direction = "buy"
    signal = False


def make(engine, setting=None):
    return DemoStrategy(engine, "demo", "IB2406.LOCAL", setting)


def test_base_class_declares_nothing():
    assert type(CtaTemplate) is type
    assert (CtaTemplate.author, CtaTemplate.parameters, CtaTemplate.variables) == ("", [], [])


@pytest.mark.parametrize(
    "setting, vol, direction",
    [
        pytest.param({}, 1, "buy", id="empty"),
        pytest.param(None, 1, "buy", id="none"),
        pytest.param({"vol": 5}, 5, "buy", id="one"),
        pytest.param({"vol": 2, "direction": "sell"}, 2, "sell", id="all"),
    ],
)
def test_setting_overrides_declared_parameters(engine, setting, vol, direction):
    strategy = make(engine, setting)
    assert (strategy.vol, strategy.direction) == (vol, direction)
    assert (DemoStrategy.vol, DemoStrategy.direction) == (1, "buy")  # class defaults untouched


def test_setting_keys_that_are_not_parameters_are_ignored(engine):
    strategy = make(engine, {"vol": 3, "signal": True, "trading": True, "unknown": 1})
    assert strategy.vol == 3
    assert strategy.signal is False
    assert strategy.trading is False
    assert not hasattr(strategy, "unknown")


def test_fresh_instance_state(engine):
    strategy = make(engine)
    assert (strategy.inited, strategy.trading, strategy.pos) == (False, False, 0)
    assert (strategy.cta_engine, strategy.strategy_name, strategy.vt_symbol) == (engine, "demo", "IB2406.LOCAL")
    assert engine.calls == []


def test_declared_names_read_back_from_the_instance(engine):
    strategy = make(engine, {"vol": 4})
    strategy.signal = True
    assert strategy.get_parameters() == {"vol": 4, "direction": "buy"}
    assert strategy.get_variables() == {"signal": True}
    assert strategy.get_data() == {
        "strategy_name": "demo",
        "vt_symbol": "IB2406.LOCAL",
        "class_name": "DemoStrategy",
        "author": "tester",
        "parameters": {"vol": 4, "direction": "buy"},
        "variables": {"signal": True},
    }


def callback(bar):
    pass


@pytest.mark.parametrize(
    "operation, expected_call",
    [
        pytest.param(lambda s: s.write_log("hello 你好"), lambda s: ("write_log", ("hello 你好", s)), id="write_log"),
        pytest.param(
            lambda s: s.load_bar(3),
            lambda s: ("load_bar", ("IB2406.LOCAL", 3, Interval.MINUTE, s.on_bar, False)),
            id="load_bar-defaults",
        ),
        pytest.param(
            lambda s: s.load_bar(10, Interval.HOUR, callback, True),
            lambda s: ("load_bar", ("IB2406.LOCAL", 10, Interval.HOUR, callback, True)),
            id="load_bar-explicit",
        ),
        pytest.param(lambda s: s.put_event(), lambda s: ("put_strategy_event", (s,)), id="put_event"),
        pytest.param(lambda s: s.get_pricetick(), lambda s: ("get_pricetick", (s,)), id="get_pricetick"),
    ],
)
def test_services_are_forwarded_to_the_engine(engine, operation, expected_call):
    strategy = make(engine)
    operation(strategy)
    assert engine.calls == [expected_call(strategy)]


@pytest.mark.parametrize("pricetick", [0.2, 0, None])
def test_pricetick_is_the_engines_answer(pricetick):
    assert make(RecordingEngine(pricetick=pricetick)).get_pricetick() == pricetick


ORDERS = [
    pytest.param("buy", Direction.LONG, Offset.OPEN, id="buy"),
    pytest.param("sell", Direction.SHORT, Offset.CLOSE, id="sell"),
    pytest.param("short", Direction.SHORT, Offset.OPEN, id="short"),
    pytest.param("cover", Direction.LONG, Offset.CLOSE, id="cover"),
]


@pytest.mark.parametrize("method, direction, offset", ORDERS)
def test_orders_while_trading_reach_the_engine(method, direction, offset):
    engine = RecordingEngine(order_ids=["TEST.7", "TEST.8"])
    strategy = make(engine)
    strategy.trading = True
    assert getattr(strategy, method)(3125.4, 2) == ["TEST.7", "TEST.8"]
    assert getattr(strategy, method)(3125.6, 1, True, True) == ["TEST.7", "TEST.8"]
    assert engine.calls == [
        ("send_order", (strategy, direction, offset, 3125.4, 2, False, False)),
        ("send_order", (strategy, direction, offset, 3125.6, 1, True, True)),
    ]


@pytest.mark.parametrize("method, direction, offset", ORDERS)
def test_orders_while_not_trading_are_dropped(engine, method, direction, offset):
    strategy = make(engine)
    assert getattr(strategy, method)(3125.4, 2) == []
    strategy.trading = True
    strategy.trading = False
    assert strategy.send_order(direction, offset, 3125.4, 2) == []
    assert engine.calls == []


def test_engine_errors_reach_the_caller():
    class FailingEngine(RecordingEngine):
        def write_log(self, msg, strategy):
            raise RuntimeError("log closed")

    with pytest.raises(RuntimeError, match="log closed"):
        make(FailingEngine()).write_log("x")


def test_default_callbacks_accept_their_events(engine):
    strategy = CtaTemplate(engine, "plain", "IB2406.LOCAL", {})
    for call in (strategy.on_init, strategy.on_start, strategy.on_stop):
        call()
    for call in (strategy.on_tick, strategy.on_bar, strategy.on_trade, strategy.on_order):
        call(object())
    assert engine.calls == []
