"""What a strategy imports from the engine: base class, records, bar tools, formulas.

For compiled code outside the package that makes TickData records in bulk (a backtester's
replay), two more names: ``tick_api``, a capsule holding the C interface declared in the header
``orvan_qmr/tick_api.h`` (None while the package runs on its Python reference, e.g. with
WQ_RUN_PURE_PYTHON=1), and ``get_include()``, the directory of that header for a build.
"""

from pathlib import Path as _Path

from . import _accelerator
from .array_manager import ArrayManager
from .bar_generator import BarGenerator
from .constants import Direction, Exchange, Interval, Offset, OrderType, Status
from .formulas import BOLL, CROSS, EMA, KDJ, MACD, RD
from .records import BarData, OrderData, TickData, TradeData
from .template import CtaTemplate

tick_api = _accelerator.tick_api()


def get_include() -> str:
    """The directory holding orvan_qmr/tick_api.h, for compiling against ``tick_api``."""
    return str(_Path(__file__).resolve().parent / "include")


__all__ = [
    "CtaTemplate",
    "TickData",
    "BarData",
    "TradeData",
    "OrderData",
    "BarGenerator",
    "ArrayManager",
    "CROSS",
    "RD",
    "EMA",
    "MACD",
    "KDJ",
    "BOLL",
    "Direction",
    "Offset",
    "Status",
    "OrderType",
    "Interval",
    "Exchange",
]
