"""The compiled accelerator of the hot host pieces, or None for the Python reference.

The Python modules of this package are the reference. When the compiled module _speedups is
present, each module hands its Python versions of the hot pieces to a function here and gets
back the compiled ones in their place, under the same names: TickData and BarData (records),
BarGenerator (update_tick compiled), ArrayManager (update_bar compiled), EMA and CROSS.
Every compiled piece hands any input it does not handle natively to the Python reference, so
behaviour is the same either way; the compiled record types carry the dataclasses' own
__init__, __repr__, __eq__ and dataclass metadata.

Set WQ_RUN_PURE_PYTHON=1 to run on the Python reference alone (read once, at import).
"""

import dataclasses
import os
from collections.abc import Callable
from typing import Any

PURE_ENV = "WQ_RUN_PURE_PYTHON"

speedups: Any = None  # the compiled module, or None
if os.environ.get(PURE_ENV, "").strip() in ("", "0"):
    try:
        from . import _speedups as speedups  # type: ignore[attr-defined, no-redef]  # built by CMake
    except ImportError:
        speedups = None

_RECORD_NAMES = (
    "__doc__",
    "__init__",
    "__repr__",
    "__eq__",
    "__hash__",
    "__match_args__",
    "__annotations__",
    "__dataclass_fields__",
    "__dataclass_params__",
    "__slots__",
    "vt_symbol",
)


def _object_state(self: Any) -> tuple[dict[str, Any] | None, dict[str, Any]]:
    """What pickling saves of an instance with slots: (instance dict or None, set slots)."""
    slots = {}
    for name in type(self).__slots__:
        try:
            slots[name] = getattr(self, name)
        except AttributeError:
            pass
    return (getattr(self, "__dict__", None) or None, slots)


def _adopt(fast: Any, reference: type, names: tuple[str, ...]) -> Any:
    for name in names:
        if name in reference.__dict__:
            setattr(fast, name, reference.__dict__[name])
    fast.__getstate__ = _object_state
    return fast


def records(TickData: Any, BarData: Any) -> tuple[Any, Any]:
    if speedups is None:
        return TickData, BarData
    pairs = ((speedups.TickData, TickData), (speedups.BarData, BarData))
    for fast, reference in pairs:
        names = tuple(f.name for f in dataclasses.fields(reference))
        if fast._field_names != names:
            raise ImportError(
                f"_speedups.{reference.__name__} has fields {fast._field_names}, "
                f"the dataclass {names}: rebuild the accelerator"
            )
        _adopt(fast, reference, _RECORD_NAMES)
    return speedups.TickData, speedups.BarData


def tick_api() -> Any:
    """The capsule of the compiled records' C interface, or None on the Python reference."""
    return None if speedups is None else speedups.tick_api


def bar_generator(BarGenerator: Any, minute: object) -> Any:
    if speedups is None:
        return BarGenerator
    speedups._bind("interval_minute", minute)
    speedups._bind("update_tick", BarGenerator.update_tick)
    return _adopt(speedups.BarGenerator, BarGenerator, ("__doc__", "__init__", "__slots__", "generate", "update_bar"))


def array_manager(ArrayManager: Any) -> Any:
    if speedups is None:
        return ArrayManager
    speedups._bind("update_bar", ArrayManager.update_bar)
    names = ("__doc__", "__init__", "__slots__", "open", "high", "low", "close", "volume", "turnover", "open_interest")
    return _adopt(speedups.ArrayManager, ArrayManager, names)


def formulas(EMA: Callable[..., Any], CROSS: Callable[..., Any]) -> tuple[Callable[..., Any], Callable[..., Any]]:
    if speedups is None:
        return EMA, CROSS
    import numpy as np

    speedups._bind("ema", EMA)
    speedups._bind("cross", CROSS)
    speedups._bind("ndarray", np.ndarray)
    speedups._bind("empty", np.empty)
    speedups._bind("float64", np.float64)
    speedups._bind("bool_", np.bool_)
    return speedups.EMA, speedups.CROSS
