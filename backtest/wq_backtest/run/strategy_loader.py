"""Finds the strategy class named as "module:Class"."""

import importlib

from orvan_ctastrategy.qmr import CtaTemplate

from ..errors import SettingError, StrategyError
from ..watch import note
from .strategy_calls import WatchingInterrupts, passes_through

DEFAULT_STRATEGY = "wq_minute_ib:WQibMinute"


def load_strategy_class(spec: str = DEFAULT_STRATEGY) -> type:
    module_name, colon, class_name = spec.partition(":")
    if not colon or not module_name or not class_name:
        raise SettingError(f"strategy {spec!r}: expected MODULE:CLASS, for example {DEFAULT_STRATEGY}")
    try:
        note(f"the import of {module_name}")
        with WatchingInterrupts():
            module = importlib.import_module(module_name)
        note("the reading of the settings and the data", strategy=False)
    except ImportError as exc:
        raise SettingError(f"strategy {spec!r}: cannot import {module_name!r}: {exc}") from None
    except BaseException as exc:  # the module's own code failed (sys.exit() at import among it)
        if passes_through(exc):
            raise
        raise StrategyError(f"the import of {module_name}", None, exc) from exc
    cls = getattr(module, class_name, None)
    if cls is None:
        raise SettingError(f"strategy {spec!r}: module {module_name!r} has no {class_name!r}")
    if not (isinstance(cls, type) and issubclass(cls, CtaTemplate)):
        raise SettingError(f"strategy {spec!r}: {class_name!r} is not a CtaTemplate strategy class")
    # Each parameter is a class attribute (its default and its type): the engine and the host read them all.
    missing = [name for name in getattr(cls, "parameters", []) if not isinstance(name, str) or not hasattr(cls, name)]
    if missing:
        raise SettingError(
            f"strategy {spec!r}: {class_name}.parameters names {', '.join(map(repr, missing))}, "
            "which the class does not define"
        )
    return cls
