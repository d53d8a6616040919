"""Market-data and trading records passed between the engine and strategies.

TickData is built once per tick by the backtester, so the records carry no
__post_init__ work: the derived vt_symbol / vt_orderid / vt_tradeid are
properties computed only when someone reads them.
"""

from dataclasses import dataclass
from datetime import datetime as _datetime

from .constants import ACTIVE_STATUSES, Direction, Exchange, Interval, Offset, OrderType, Status


def _vt(name: str, exchange: object) -> str:
    return f"{name}.{getattr(exchange, 'value', exchange)}"


@dataclass(slots=True)
class TickData:
    symbol: str
    exchange: Exchange
    datetime: _datetime
    name: str = ""
    volume: float = 0.0  # cumulative volume of the trading day
    turnover: float = 0.0
    open_interest: float = 0.0
    last_price: float = 0.0
    last_volume: float = 0.0
    limit_up: float = 0.0
    limit_down: float = 0.0
    open_price: float = 0.0
    high_price: float = 0.0
    low_price: float = 0.0
    pre_close: float = 0.0
    bid_price_1: float = 0.0
    ask_price_1: float = 0.0
    bid_volume_1: float = 0.0
    ask_volume_1: float = 0.0
    localtime: _datetime | None = None
    gateway_name: str = ""

    @property
    def vt_symbol(self) -> str:
        return _vt(self.symbol, self.exchange)


@dataclass(slots=True)
class BarData:
    symbol: str
    exchange: Exchange
    datetime: _datetime
    interval: Interval | None = Interval.MINUTE
    volume: float = 0.0
    turnover: float = 0.0
    open_interest: float = 0.0
    open_price: float = 0.0
    high_price: float = 0.0
    low_price: float = 0.0
    close_price: float = 0.0
    gateway_name: str = ""

    @property
    def vt_symbol(self) -> str:
        return _vt(self.symbol, self.exchange)


@dataclass(slots=True)
class OrderData:
    symbol: str
    exchange: Exchange
    orderid: str
    type: OrderType = OrderType.LIMIT
    direction: Direction | None = None
    offset: Offset = Offset.NONE
    price: float = 0.0
    volume: float = 0.0
    traded: float = 0.0
    status: Status = Status.SUBMITTING
    datetime: _datetime | None = None
    reference: str = ""
    gateway_name: str = ""

    @property
    def vt_symbol(self) -> str:
        return _vt(self.symbol, self.exchange)

    @property
    def vt_orderid(self) -> str:
        return f"{self.gateway_name}.{self.orderid}"

    def is_active(self) -> bool:
        return self.status in ACTIVE_STATUSES


@dataclass(slots=True)
class TradeData:
    symbol: str
    exchange: Exchange
    orderid: str
    tradeid: str
    direction: Direction | None = None
    offset: Offset = Offset.NONE
    price: float = 0.0
    volume: float = 0.0
    datetime: _datetime | None = None
    gateway_name: str = ""

    @property
    def vt_symbol(self) -> str:
        return _vt(self.symbol, self.exchange)

    @property
    def vt_orderid(self) -> str:
        return f"{self.gateway_name}.{self.orderid}"

    @property
    def vt_tradeid(self) -> str:
        return f"{self.gateway_name}.{self.tradeid}"


from . import _accelerator  # noqa: E402  (after the reference it stands in for)

# The compiled records, when present, take the classes' place with the same fields and methods.
TickData, BarData = _accelerator.records(TickData, BarData)  # type: ignore[misc]
