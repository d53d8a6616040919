"""The broker of a backtest: the order book, matching, fills and rejections.

Orders are limit orders kept until filled or cancelled; an order fills in
full. Order state changes reach the strategy at the next tick, as a live
engine delivers them after the call that caused them has returned, and an
order is first tested for a fill on the tick after the one it was sent on.
Live orders are tested in the order they were sent.

Two fill rules:

quote  on a tick with a positive best bid and ask, a buy fills once the ask
       is at or below its limit, at the ask; a sell once the bid is at or
       above its limit, at the bid. A tick without such a quote is tested by
       the last-price rule.
last   a buy fills once the last price is at or below its limit, a sell once
       it is at or above; the fill is at the limit, or at the last price when
       that is better (a gap through the limit).

A closing order for more than the position it can close (less what live
closing orders already claim) is rejected, as an exchange would reject it.

The broker tells what happens to orders to the BrokerEvents it is built with
(the engine), and to nothing else: it never sees the strategy. The engine
books fills, keeps the position and passes the news on to the strategy.

The replay loop does not call the broker on every tick: ``triggers`` holds
[buy at or below, sell at or above], the prices at which match has work to
do, and the loop compares the tick's buy-side and sell-side test prices
(trigger_columns) with them.
"""

from collections.abc import Callable
from datetime import datetime
from typing import Protocol

import numpy as np
from orvan_ctastrategy.qmr import Direction, Exchange, Offset, OrderData, OrderType, Status, TickData, TradeData

from ..data.market_data import TickSeries
from ..data.row_rules import MAX_PRICE
from ..errors import SettingError

GATEWAY = "BACKTEST"
FILL_RULES = ("quote", "last")

_INF = float("inf")
# Orders beyond these could only make money figures that are no longer finite.
MAX_ORDER_VOLUME = 1e9
_CLOSING = (Offset.CLOSE, Offset.CLOSETODAY, Offset.CLOSEYESTERDAY)
_LIVE = (Status.SUBMITTING, Status.NOTTRADED)


def has_quotes(ticks: TickSeries) -> bool:
    """True when some tick carries a positive best bid and ask."""
    bid, ask = ticks.bid_price_1, ticks.ask_price_1
    if bid is None or ask is None or len(bid) == 0:
        return False
    return bool(np.any((bid > 0) & (ask > 0)))


def choose_fill_rule(wanted: str, ticks: TickSeries) -> str:
    """The rule a run uses: "auto" is quote when the data has quotes, else last."""
    quoted = has_quotes(ticks)
    if wanted == "auto":
        return "quote" if quoted else "last"
    if wanted == "quote" and not quoted:
        raise SettingError(
            f"the quote fill rule needs ticks with a bid and an ask; {ticks.source} has none (use the last-price rule)"
        )
    return wanted


def trigger_columns(ticks: TickSeries, begin: int, end: int, fill_rule: str) -> tuple[np.ndarray, np.ndarray]:
    """(buy test prices, sell test prices) of ticks[begin:end] as float64 columns, for the replay loop.

    Under the quote rule a quoted tick tests buys at its ask and sells at its
    bid; every other tick tests both sides at its last price.
    """
    last = ticks.last_price[begin:end]
    bids, asks = ticks.bid_price_1, ticks.ask_price_1
    if fill_rule != "quote" or bids is None or asks is None:  # choose_fill_rule allows quote only with quotes
        return last, last
    bid = bids[begin:end]
    ask = asks[begin:end]
    quoted = (bid > 0) & (ask > 0)
    return np.where(quoted, ask, last), np.where(quoted, bid, last)


class BrokerEvents(Protocol):
    """Where the broker reports what happens to orders, in the order it happens, while it matches a tick."""

    def on_order(self, order: OrderData) -> None:
        """An order's new state: live (NOTTRADED), REJECTED or CANCELLED."""

    def on_trade(self, order: OrderData, trade: TradeData, index: int) -> None:
        """A fill: ``order``, now ALLTRADED, filled as ``trade`` at the tick of row ``index``."""


class Broker:
    def __init__(
        self,
        symbol: str,
        exchange: Exchange,
        fill_rule: str,
        clock: Callable[[], datetime | None],
        events: BrokerEvents,
        position: Callable[[], float],
    ) -> None:
        """``clock()`` answers the event time of the moment (for order times); ``position()`` the net
        position that closing orders are checked against."""
        if fill_rule not in FILL_RULES:
            raise SettingError(f"fill rule must be one of {', '.join(FILL_RULES)}, got {fill_rule!r}")
        self.symbol = symbol
        self.exchange = exchange
        self.fill_rule = fill_rule
        self.clock = clock
        self.events = events
        self.position = position
        self.orders: dict[str, OrderData] = {}  # vt_orderid -> OrderData, every order sent
        self.rejected = 0
        self.quote_fills = 0  # fills priced from the tick's quote
        self.book: list[OrderData] = []  # orders whose next state change is still to come
        # No live order: (-inf, +inf); a state notice pending: (+inf, -inf),
        # so that the next tick, whatever its price, delivers it.
        self.triggers = [-_INF, _INF]
        self._trade_count = 0

    # ---- orders from the strategy ----------------------------------------

    def send_order(self, direction: Direction, offset: Offset, price: float, volume: float) -> tuple[OrderData, str]:
        """(the new order, why it was rejected or "")."""
        orderid = str(len(self.orders) + 1)
        order = OrderData(
            self.symbol,
            self.exchange,
            orderid,
            OrderType.LIMIT,
            direction,
            offset,
            price,
            volume,
            0,
            Status.SUBMITTING,
            self.clock(),
            "",
            GATEWAY,
        )
        self.orders[order.vt_orderid] = order
        why = self._rejection(order)
        if why:
            order.status = Status.REJECTED
            self.rejected += 1
        self.book.append(order)
        self._notice_pending()
        return order, why

    def cancel_order(self, vt_orderid: str) -> None:
        order = self.orders.get(vt_orderid)
        if order is not None and order.status in _LIVE:
            order.status = Status.CANCELLED
            self._notice_pending()

    def cancel_all(self) -> None:
        for order in self.book:
            if order.status in _LIVE:
                order.status = Status.CANCELLED
                self._notice_pending()

    def _notice_pending(self) -> None:
        self.triggers[0] = _INF
        self.triggers[1] = -_INF

    def _reset_triggers(self) -> None:
        """Sets the trigger prices from the live orders (no notices are pending now)."""
        buy_at, sell_at = -_INF, _INF
        for order in self.book:
            if order.direction is Direction.LONG:
                if order.price > buy_at:
                    buy_at = order.price
            elif order.price < sell_at:
                sell_at = order.price
        self.triggers[0] = buy_at
        self.triggers[1] = sell_at

    def _rejection(self, order: OrderData) -> str:
        if not (order.volume > 0):
            return f"volume {order.volume!r} is not positive"
        if not (order.price > 0):
            return f"price {order.price!r} is not positive"
        if not (order.volume <= MAX_ORDER_VOLUME):
            return f"volume {order.volume!r} is above {MAX_ORDER_VOLUME:g}"
        if not (order.price <= MAX_PRICE):
            return f"price {order.price!r} is above {MAX_PRICE:g}"
        if order.offset in _CLOSING:
            pos = self.position()
            held = pos if order.direction is Direction.SHORT else -pos
            claimed = sum(
                o.volume
                for o in self.book
                if o.direction is order.direction and o.offset in _CLOSING and o.status in _LIVE
            )
            if order.volume > held - claimed:
                side = "long" if order.direction is Direction.SHORT else "short"
                return f"closing {order.volume} with {max(held, 0)} {side} held and {claimed} already being closed"
        return ""

    # ---- matching ------------------------------------------------------------

    def fill_prices(self, tick: TickData) -> tuple[float, float, bool]:
        """(the price a buy is tested and filled at, the same for a sell, whether from the quote)."""
        if self.fill_rule == "quote":
            bid, ask = tick.bid_price_1, tick.ask_price_1
            if bid > 0 and ask > 0:
                return ask, bid, True
        price = tick.last_price
        return price, price, False

    def match(self, tick: TickData, index: int) -> None:
        """Moves the live orders on at one tick: state notices, then fills."""
        buy_price, sell_price, from_quote = self.fill_prices(tick)
        events = self.events
        for order in list(self.book):
            status = order.status
            if status is Status.SUBMITTING:
                order.status = Status.NOTTRADED
                events.on_order(order)
            elif status is not Status.NOTTRADED:  # rejected or cancelled: tell, then forget
                self.book.remove(order)
                events.on_order(order)
                continue
            if order.status is not Status.NOTTRADED:  # the notice's handler may have cancelled it
                continue
            if order.direction is Direction.LONG:
                if buy_price > order.price:
                    continue
                # The ask is at or below the limit already; the last price may gap through it.
                price = buy_price if (from_quote or buy_price < order.price) else order.price
            else:
                if sell_price < order.price:
                    continue
                price = sell_price if (from_quote or sell_price > order.price) else order.price
            if from_quote:
                self.quote_fills += 1
            self._fill(order, price, tick, index)
        # The handlers above may have sent or cancelled orders; those wait for the next tick.
        if not any(o.status is not Status.NOTTRADED for o in self.book):
            self._reset_triggers()

    def _fill(self, order: OrderData, price: float, tick: TickData, index: int) -> None:
        self.book.remove(order)
        order.traded = order.volume
        order.status = Status.ALLTRADED
        self._trade_count += 1
        tradeid = str(self._trade_count)
        trade = TradeData(
            self.symbol,
            self.exchange,
            order.orderid,
            tradeid,
            order.direction,
            order.offset,
            price,
            order.volume,
            tick.datetime,
            GATEWAY,
        )
        self.events.on_trade(order, trade, index)
