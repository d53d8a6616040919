"""A fake qmr whose CtaTemplate is made by an instrumented metaclass.

RecordingMeta.__prepare__ hands out a RecordingNamespace: a mapping that is
not a dict and logs every key set, with the annotations recorded up to then.
Each step of a class creation (prepare, new, init) is appended to EVENTS along
with the engine names that sys.modules[TARGET] had bound at that moment (None
when the importing module is not in sys.modules). Setting RAISE_AT to
"prepare", "new", "init" or "set:<key>" makes that step raise a HostFailure,
which is kept in RAISED so a child can check that it arrives unchanged.
"""

import sys
from collections.abc import MutableMapping

from orvan_ctastrategy import engine_parts as _parts
from orvan_ctastrategy.engine_parts import *  # noqa: F401,F403

TARGET = "wq_minute_ib"
RAISE_AT = None
EVENTS = []
NAMESPACES = []
CREATED = []
RAISED = []
WATCHED = ["time"] + _parts.__all__ + ["WQibMinute"]


class HostFailure(Exception):
    pass


def _fail_if(step):
    if RAISE_AT == step:
        exc = HostFailure(step)
        RAISED.append(exc)
        raise exc


def _module_state():
    importing = sys.modules.get(TARGET)
    return None if importing is None else [n for n in WATCHED if n in vars(importing)]


class RecordingNamespace(MutableMapping):
    def __init__(self):
        self.data = {}
        self.sets = []

    def __setitem__(self, key, value):
        _fail_if("set:" + key)
        annotations = self.data.get("__annotations__")
        self.sets.append([key, None if annotations is None else list(annotations)])
        self.data[key] = value

    def __getitem__(self, key):
        return self.data[key]

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class RecordingMeta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        EVENTS.append({"step": "prepare", "name": name, "bases": bases, "kwargs": kwargs,
                       "module": _module_state()})
        _fail_if("prepare")
        namespace = RecordingNamespace()
        NAMESPACES.append(namespace)
        return namespace

    def __new__(mcls, name, bases, namespace, **kwargs):
        EVENTS.append({"step": "new", "name": name, "bases": bases, "kwargs": kwargs,
                       "namespace": namespace, "module": _module_state()})
        _fail_if("new")
        cls = super().__new__(mcls, name, bases, dict(namespace))
        CREATED.append(cls)
        return cls

    def __init__(cls, name, bases, namespace, **kwargs):
        EVENTS.append({"step": "init", "name": name, "bases": bases, "kwargs": kwargs,
                       "namespace": namespace, "module": _module_state()})
        _fail_if("init")
        super().__init__(name, bases, dict(namespace))


class CtaTemplate(_parts.CtaTemplate, metaclass=RecordingMeta):
    pass


# Only the strategy class's creation is of interest.
del EVENTS[:], NAMESPACES[:], CREATED[:]
