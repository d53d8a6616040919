"""What a strategy imports from the engine: base class, records, bar tools, formulas."""

from .array_manager import ArrayManager
from .bar_generator import BarGenerator
from .constants import Direction, Exchange, Interval, Offset, OrderType, Status
from .formulas import BOLL, CROSS, EMA, KDJ, MACD, RD
from .records import BarData, OrderData, TickData, TradeData
from .template import CtaTemplate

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
