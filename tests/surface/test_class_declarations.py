"""The strategy class as the engine reads it before creating any instance."""

import pytest
from surface_expectations import (
    ANNOTATED,
    CLASS_DOC,
    DECLARATION_NAMES,
    DECLARATIONS,
    METHOD_NAMES,
    PARAM_LABELS,
)

import wq_minute_ib

WQibMinute = wq_minute_ib.WQibMinute


@pytest.fixture
def make(engine):
    return lambda: WQibMinute(engine, "surface", "IF888.CFFEX", {})


def test_class_identity():
    assert WQibMinute.__bases__ == (wq_minute_ib.CtaTemplate,)
    assert type(WQibMinute) is type(wq_minute_ib.CtaTemplate)
    assert WQibMinute.__name__ == "WQibMinute"
    assert WQibMinute.__qualname__ == "WQibMinute"
    assert WQibMinute.__module__ == "wq_minute_ib"
    assert WQibMinute.__doc__ == CLASS_DOC


@pytest.mark.parametrize("name, value", DECLARATIONS, ids=DECLARATION_NAMES)
def test_declaration_value_and_type(name, value):
    declared = WQibMinute.__dict__[name]
    assert type(declared) is type(value)
    assert declared == value


def test_param_map_labels_and_their_order():
    assert list(WQibMinute.paramMap.items()) == PARAM_LABELS


def test_parameters_is_a_list_of_the_param_map_keys():
    assert type(WQibMinute.parameters) is list
    assert WQibMinute.parameters == list(WQibMinute.paramMap)


def test_parameters_was_computed_once_not_tied_to_param_map():
    WQibMinute.paramMap["extra"] = "x"
    try:
        assert WQibMinute.parameters == [name for name, _ in PARAM_LABELS]
    finally:
        del WQibMinute.paramMap["extra"]


def test_declared_names_resolve_on_class_and_instance(make):
    strategy = make()
    for name in WQibMinute.parameters + WQibMinute.variables:
        assert getattr(strategy, name) == getattr(WQibMinute, name), name


def test_class_annotations_are_exactly_the_four_integers_in_order():
    assert list(WQibMinute.__annotations__.items()) == [(name, int) for name in ANNOTATED]
    assert type(WQibMinute.__dict__["__annotations__"]) is dict


def test_class_dict_order_declarations_then_methods():
    # type() consumes __qualname__ from the namespace; the rest stays in creation order.
    creation_made = ["__module__", "__doc__", "__annotations__"] + DECLARATION_NAMES + METHOD_NAMES
    kept = [name for name in WQibMinute.__dict__ if name in creation_made]
    assert kept == creation_made
    extras = set(WQibMinute.__dict__) - set(creation_made)
    assert extras <= {"__dict__", "__weakref__"}


def test_mutable_declarations_are_one_object_shared_by_every_instance(make):
    first, second = make(), make()
    for name in ("paramMap", "parameters", "variables"):
        assert getattr(first, name) is getattr(WQibMinute, name)
        assert getattr(second, name) is getattr(WQibMinute, name)


@pytest.mark.parametrize("name, value", DECLARATIONS, ids=DECLARATION_NAMES)
def test_assignment_through_an_instance_leaves_class_and_other_instances(make, name, value):
    first, second = make(), make()
    setattr(first, name, "changed on one instance")
    assert getattr(first, name) == "changed on one instance"
    assert WQibMinute.__dict__[name] == value
    assert getattr(second, name) == value
