"""Base class of every CTA strategy, and the calls it forwards to its engine.

The engine object handed in as ``cta_engine`` answers the operations of
cta_engine.CtaEngine.
"""

from collections.abc import Callable
from typing import TYPE_CHECKING

from .constants import Direction, Interval, Offset
from .cta_engine import CtaEngine

if TYPE_CHECKING:  # the records module imports the accelerator; annotations need only the names
    from .records import BarData, OrderData, TickData, TradeData


class CtaTemplate:
    author: str = ""
    parameters: list = []
    variables: list = []

    def __init__(self, cta_engine: CtaEngine, strategy_name: str, vt_symbol: str, setting: dict) -> None:
        self.cta_engine = cta_engine
        self.strategy_name = strategy_name
        self.vt_symbol = vt_symbol

        self.inited = False
        self.trading = False
        self.pos = 0

        self.update_setting(setting)

    # ---- declarations read back by the engine -------------------------

    def update_setting(self, setting: dict | None) -> None:
        """Apply only the keys that name a declared parameter; others are ignored."""
        if not setting:
            return
        for name in self.parameters:
            if name in setting:
                setattr(self, name, setting[name])

    @classmethod
    def get_class_parameters(cls) -> dict:
        return {name: getattr(cls, name) for name in cls.parameters}

    def get_parameters(self) -> dict:
        return {name: getattr(self, name) for name in self.parameters}

    def get_variables(self) -> dict:
        return {name: getattr(self, name) for name in self.variables}

    def get_data(self) -> dict:
        return {
            "strategy_name": self.strategy_name,
            "vt_symbol": self.vt_symbol,
            "class_name": type(self).__name__,
            "author": self.author,
            "parameters": self.get_parameters(),
            "variables": self.get_variables(),
        }

    # ---- callbacks, overridden by strategies --------------------------

    def on_init(self) -> None:
        pass

    def on_start(self) -> None:
        pass

    def on_stop(self) -> None:
        pass

    def on_tick(self, tick: "TickData") -> None:
        pass

    def on_bar(self, bar: "BarData") -> None:
        pass

    def on_trade(self, trade: "TradeData") -> None:
        pass

    def on_order(self, order: "OrderData") -> None:
        pass

    def on_stop_order(self, stop_order: object) -> None:
        pass

    # ---- orders ---------------------------------------------------------

    def buy(self, price: float, volume: float, stop: bool = False, lock: bool = False) -> list:
        return self.send_order(Direction.LONG, Offset.OPEN, price, volume, stop, lock)

    def sell(self, price: float, volume: float, stop: bool = False, lock: bool = False) -> list:
        return self.send_order(Direction.SHORT, Offset.CLOSE, price, volume, stop, lock)

    def short(self, price: float, volume: float, stop: bool = False, lock: bool = False) -> list:
        return self.send_order(Direction.SHORT, Offset.OPEN, price, volume, stop, lock)

    def cover(self, price: float, volume: float, stop: bool = False, lock: bool = False) -> list:
        return self.send_order(Direction.LONG, Offset.CLOSE, price, volume, stop, lock)

    def send_order(
        self,
        direction: Direction,
        offset: Offset,
        price: float,
        volume: float,
        stop: bool = False,
        lock: bool = False,
    ) -> list:
        # Orders asked for before start (or after stop) are dropped, not queued.
        if self.trading:
            return self.cta_engine.send_order(self, direction, offset, price, volume, stop, lock)
        return []

    def cancel_order(self, vt_orderid: str) -> None:
        if self.trading:
            self.cta_engine.cancel_order(self, vt_orderid)

    def cancel_all(self) -> None:
        if self.trading:
            self.cta_engine.cancel_all(self)

    # ---- other engine services -----------------------------------------

    def write_log(self, msg: str) -> None:
        self.cta_engine.write_log(msg, self)

    def get_pricetick(self) -> float | None:
        return self.cta_engine.get_pricetick(self)

    def load_bar(
        self,
        days: int,
        interval: Interval = Interval.MINUTE,
        callback: Callable | None = None,
        use_database: bool = False,
    ) -> None:
        self.cta_engine.load_bar(self.vt_symbol, days, interval, callback or self.on_bar, use_database)

    def load_tick(self, days: int) -> None:
        self.cta_engine.load_tick(self.vt_symbol, days, self.on_tick)

    def put_event(self) -> None:
        self.cta_engine.put_strategy_event(self)
