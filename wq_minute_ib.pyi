# Type stub for the compiled strategy module wq_minute_ib.
#
# It mirrors what an import binds: the engine names re-exported from
# orvan_ctastrategy.qmr, the standard time module and the strategy class.
# Method parameters carry the annotations the methods themselves carry.
import time as time
from typing import Any

from orvan_ctastrategy.qmr import (
    CtaTemplate as CtaTemplate,
    TickData as TickData,
    BarData as BarData,
    TradeData as TradeData,
    OrderData as OrderData,
    BarGenerator as BarGenerator,
    ArrayManager as ArrayManager,
    CROSS as CROSS,
    RD as RD,
    EMA as EMA,
    MACD as MACD,
    KDJ as KDJ,
    BOLL as BOLL,
)

class WQibMinute(CtaTemplate):
    # Class declarations the engine reads without an instance.
    author: str
    vol: int
    direction: str
    offset: str
    WQ1: int
    WQ2: int
    WQM: int
    paramMap: dict[str, str]
    parameters: list[str]
    note: str
    go_ready: str
    key: list[float] | None
    variables: list[str]

    # Instance fields; price_start, S1 and S2 exist only once a bar has been acted on.
    bg: BarGenerator
    am: ArrayManager
    buySig: bool
    sellSig: bool
    k: dict[str, float]
    last_tick: TickData | None
    orderID: list[str] | None
    grid_ready: bool
    price_start: float
    S1: Any
    S2: Any

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting) -> None: ...
    def on_init(self) -> None: ...
    def on_tick(self, tick: TickData) -> None: ...
    def on_bar(self, bar: BarData) -> None: ...
    def get_indicator(self) -> None: ...
    def get_signal(self, bar) -> None: ...
    def on_trade(self, trade: TradeData) -> None: ...
    def on_start(self) -> None: ...
    def on_stop(self) -> None: ...
