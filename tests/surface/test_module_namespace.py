"""The module object a host gets from `import wq_minute_ib`."""

import sys
import time
import types

import orvan_ctastrategy.qmr as qmr
from surface_expectations import ENGINE_NAMES

import wq_minute_ib

# Entries the import machinery or the loader may add; the module itself binds __doc__.
LOADER_ENTRIES = {
    "__name__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__cached__",
    "__builtins__",
    "__path__",
}


def test_module_is_a_plain_module_without_documentation():
    assert type(wq_minute_ib) is types.ModuleType
    assert "__doc__" in vars(wq_minute_ib)
    assert wq_minute_ib.__doc__ is None
    assert wq_minute_ib.__name__ == "wq_minute_ib"
    assert sys.modules["wq_minute_ib"] is wq_minute_ib


def test_namespace_holds_doc_time_the_engine_names_and_the_class_in_order():
    own = [name for name in vars(wq_minute_ib) if name not in LOADER_ENTRIES]
    assert own == ["__doc__", "time"] + ENGINE_NAMES + ["WQibMinute"]


def test_imported_names_are_the_engine_objects_themselves():
    assert wq_minute_ib.time is time
    for name in ENGINE_NAMES:
        assert getattr(wq_minute_ib, name) is getattr(qmr, name), name


def test_no_module_level_functions_or_module_hooks():
    own_callables = [
        name
        for name, value in vars(wq_minute_ib).items()
        if callable(value) and getattr(value, "__module__", None) == "wq_minute_ib"
    ]
    assert own_callables == ["WQibMinute"]
    assert not {"__getattr__", "__dir__", "__all__"} & set(vars(wq_minute_ib))
