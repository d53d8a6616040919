"""CtaEngine: the operations CtaTemplate forwards to, and the engines that answer them."""

import importlib.util
import inspect
import typing
from pathlib import Path

import pytest
from host_test_helpers import RecordingEngine as HostRecordingEngine
from orvan_ctastrategy.qmr import CtaTemplate, Direction, Offset
from orvan_ctastrategy.qmr.cta_engine import CtaEngine
from wq_backtest import BacktestEngine

TESTS = Path(__file__).resolve().parents[1]
OPERATIONS = sorted(name for name, value in vars(CtaEngine).items() if callable(value) and not name.startswith("_"))


def _class_from(path, name):
    spec = importlib.util.spec_from_file_location(f"_protocol_check_{path.stem}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return getattr(module, name)


ENGINES = {
    "backtest": lambda: BacktestEngine,
    "host tests' recorder": lambda: HostRecordingEngine,
    "strategy tests' recorder": lambda: _class_from(TESTS / "conftest.py", "RecordingEngine"),
    "proof harness recorder": lambda: _class_from(TESTS / "proof" / "proof_harness.py", "RecordingEngine"),
}


def test_the_protocol_names_every_operation_of_the_template():
    assert OPERATIONS == [
        "cancel_all",
        "cancel_order",
        "get_pricetick",
        "load_bar",
        "load_tick",
        "put_strategy_event",
        "send_order",
        "write_log",
    ]
    assert typing.get_type_hints(CtaTemplate.__init__)["cta_engine"] is CtaEngine


@pytest.mark.parametrize("which", ENGINES)
def test_engines_answer_each_operation_with_its_parameters_in_order(which):
    engine_class = ENGINES[which]()
    for name in OPERATIONS:
        wanted = list(inspect.signature(getattr(CtaEngine, name)).parameters)
        have = list(inspect.signature(getattr(engine_class, name)).parameters)
        assert have == wanted, f"{which}: {name}{tuple(have)} differs from the protocol's {tuple(wanted)}"
    assert issubclass(engine_class, CtaEngine)


def test_an_engine_missing_an_operation_is_not_a_cta_engine():
    class NoCancel(HostRecordingEngine):
        cancel_all = None

    assert isinstance(HostRecordingEngine(), CtaEngine)
    assert not isinstance(object(), CtaEngine)
    # runtime_checkable looks only for the names; a name bound to None does not count as present.
    assert not isinstance(NoCancel(), CtaEngine)


class StrictEngine:
    """Answers only the protocol's operations and records the arguments of each call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name not in OPERATIONS:
            raise AttributeError(f"the template asked its engine for {name!r}, which CtaEngine does not declare")

        def operation(*args):
            self.calls.append((name, len(args)))
            return ["X.1"] if name == "send_order" else None

        return operation


def test_the_template_needs_nothing_beyond_the_protocol():
    engine = StrictEngine()
    strategy = CtaTemplate(engine, "s", "AB.LOCAL", {})
    strategy.trading = True
    strategy.buy(1.0, 1)
    strategy.sell(1.0, 1)
    strategy.short(1.0, 1)
    strategy.cover(1.0, 1)
    strategy.send_order(Direction.LONG, Offset.OPEN, 1.0, 1)
    strategy.cancel_order("X.1")
    strategy.cancel_all()
    strategy.write_log("hello")
    strategy.get_pricetick()
    strategy.load_bar(1)
    strategy.load_tick(1)
    strategy.put_event()
    arity = {name: len(inspect.signature(getattr(CtaEngine, name)).parameters) - 1 for name in OPERATIONS}
    assert {name for name, _ in engine.calls} == set(OPERATIONS)
    for name, count in engine.calls:
        assert count == arity[name], f"{name} called with {count} arguments, the protocol has {arity[name]}"
