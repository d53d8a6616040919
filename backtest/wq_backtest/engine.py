"""The backtesting engine: plays the strategy engine's part for one strategy on recorded data.

Run order: build the strategy from its setting; on_init, during which
load_bar(days) hands the strategy the minute bars of the last `days` trading
days before the test period; on_start; every tick of the test period, in
time order, to on_tick; on_stop after the last tick.

Orders are limit orders kept until filled or cancelled. At each tick, before
the strategy sees it, every live order sent at an earlier tick is checked
against the tick's last price: a buy fills once the price is at or below its
limit, a sell once it is at or above; the fill is at the limit, or at the
tick's price when that is better (a gap through the limit). An order fills in
full. The position is updated before on_trade is called. A closing order for
more than the position it can close (less what live closing orders already
claim) is rejected, as an exchange would reject it. Order state changes reach
on_order at the next tick, as a live engine delivers them after the call that
caused them has returned.
"""

import time
from collections import namedtuple
from datetime import datetime

import numpy as np
from orvan_ctastrategy.qmr import BarData, Direction, Interval, Offset, OrderData, OrderType, Status, TradeData

from .config import BacktestConfig
from .errors import BacktestError, SettingError
from .ledger import Ledger
from .market_data import MarketData, first_index_at, trading_days
from .minute_bars import minute_bars
from .results import BacktestResult
from .tick_factory import drive_ticks, tick_rows

GATEWAY = "BACKTEST"
ENGINE_SOURCE = "engine"
CHUNK = 16384  # ticks replayed between progress reports

LogLine = namedtuple("LogLine", "datetime source message")

_INF = float("inf")
_CLOSING = (Offset.CLOSE, Offset.CLOSETODAY, Offset.CLOSEYESTERDAY)


def _py_time(moment) -> datetime:
    return np.datetime64(moment, "us").astype(datetime)


class BacktestEngine:
    def __init__(self, strategy_class, setting, data: MarketData, config: BacktestConfig = BacktestConfig(),
                 progress=None):
        """``progress``, when given, is called as progress(done, total) after each chunk of ticks."""
        self.strategy_class = strategy_class
        self.setting = dict(setting or {})
        self.data = data
        self.config = config
        self.progress = progress
        self.symbol, self.exchange = config.symbol_and_exchange()
        self.begin = self._test_start_index()
        self.end = len(data.ticks)

        self.strategy = None
        self.ledger = Ledger(config.capital, config.size, config.rate, config.slippage)
        self.logs = []
        self.strategy_events = 0
        self.orders = {}  # vt_orderid -> OrderData, every order sent
        self.rejected = 0
        self.history_bars = 0
        self._book = []  # orders whose next state change is still to come
        # [buy at or below, sell at or above]: the tick prices at which _match
        # has work to do. No live order: (-inf, +inf); a state notice pending:
        # (+inf, -inf), so that the next tick, whatever its price, delivers it.
        self._triggers = [-_INF, _INF]
        self._trade_count = 0
        self._tick = None  # the tick being replayed, for the time of what it causes
        self._now = None  # event time outside the tick replay
        self.elapsed = None  # seconds the tick replay took
        self.parameters = None

    # ---- test period ------------------------------------------------------

    def _test_start_index(self) -> int:
        ticks = self.data.ticks
        if self.config.start is not None:
            begin = first_index_at(ticks.times, self.config.start)
            if begin >= len(ticks):
                raise SettingError(f"no data at or after the start {self.config.start} "
                                   f"(the data ends at {_py_time(ticks.times[-1])})")
            return begin
        days = trading_days(ticks.times)
        n = self.config.history_days
        if len(days) <= n:
            raise SettingError(
                f"{self.data.source} covers {len(days)} trading day(s), leaving none to test after "
                f"{n} day(s) of history; give fewer history days or a start time"
            )
        return first_index_at(ticks.times, days[n])

    @property
    def start_time(self) -> datetime:
        return _py_time(self.data.ticks.times[self.begin])

    def _history_begin(self, days) -> int:
        """Index of the first tick of the last ``days`` trading days before the test period."""
        times = self.data.ticks.times[: self.begin]
        if days <= 0 or len(times) == 0:
            return self.begin
        dates = trading_days(times)
        return first_index_at(times, dates[max(len(dates) - days, 0)])

    # ---- the cta_engine protocol -------------------------------------------

    def write_log(self, msg, strategy=None):
        tick = self._tick
        moment = tick.datetime if tick is not None else self._now
        source = ENGINE_SOURCE if strategy is None else getattr(strategy, "strategy_name", ENGINE_SOURCE)
        self.logs.append(LogLine(moment, source, msg))

    def put_strategy_event(self, strategy):
        self.strategy_events += 1

    def get_pricetick(self, strategy):
        return self.config.pricetick

    def load_bar(self, vt_symbol, days, interval=Interval.MINUTE, callback=None, use_database=False):
        if interval is not Interval.MINUTE:
            raise BacktestError(f"load_bar: this backtester has one-minute bars only, not {interval!r}")
        self._check_symbol("load_bar", vt_symbol)
        self._check_days("load_bar", days)
        first = self._history_begin(days)
        bars = self._history_bars(first)
        have = len(trading_days(self.data.ticks.times[first:self.begin]))
        if have < days:
            self.write_log(f"load_bar({days}): the data holds {have} trading day(s) before the test start")
        callback = callback or self.strategy.on_bar
        for bar in bars:
            self._now = bar.datetime
            self.history_bars += 1
            callback(bar)

    def load_tick(self, vt_symbol, days, callback):
        self._check_symbol("load_tick", vt_symbol)
        self._check_days("load_tick", days)
        first = self._history_begin(days)
        for tick in tick_rows(self.data.ticks, first, self.begin, self.symbol, self.exchange, GATEWAY):
            self._now = tick.datetime
            callback(tick)

    def send_order(self, strategy, direction, offset, price, volume, stop=False, lock=False):
        if stop:
            raise BacktestError("stop orders are not supported by this backtester")
        orderid = str(len(self.orders) + 1)
        order = OrderData(self.symbol, self.exchange, orderid, OrderType.LIMIT, direction, offset,
                          price, volume, 0, Status.SUBMITTING, self._event_time(), "", GATEWAY)
        self.orders[order.vt_orderid] = order
        why = self._rejection(order)
        if why:
            order.status = Status.REJECTED
            self.rejected += 1
            self.write_log(f"order {order.vt_orderid} rejected: {why}")
        self._book.append(order)
        self._notice_pending()
        return [order.vt_orderid]

    def cancel_order(self, strategy, vt_orderid):
        order = self.orders.get(vt_orderid)
        if order is not None and order.status in (Status.SUBMITTING, Status.NOTTRADED):
            order.status = Status.CANCELLED
            self._notice_pending()

    def cancel_all(self, strategy):
        for order in self._book:
            if order.status in (Status.SUBMITTING, Status.NOTTRADED):
                order.status = Status.CANCELLED
                self._notice_pending()

    def _notice_pending(self):
        self._triggers[0] = _INF
        self._triggers[1] = -_INF

    def _reset_triggers(self):
        """Sets the trigger prices from the live orders (no notices are pending now)."""
        buy_at, sell_at = -_INF, _INF
        for order in self._book:
            if order.direction is Direction.LONG:
                if order.price > buy_at:
                    buy_at = order.price
            elif order.price < sell_at:
                sell_at = order.price
        self._triggers[0] = buy_at
        self._triggers[1] = sell_at

    def _check_symbol(self, what, vt_symbol):
        if vt_symbol != self.config.vt_symbol:
            raise BacktestError(f"{what}: this backtest has data for {self.config.vt_symbol}, not {vt_symbol}")

    @staticmethod
    def _check_days(what, days):
        if isinstance(days, bool) or not isinstance(days, int):
            raise BacktestError(f"{what}: days must be a whole number, got {days!r}")

    def _event_time(self):
        return self._tick.datetime if self._tick is not None else self._now

    def _rejection(self, order):
        if not (order.volume > 0):
            return f"volume {order.volume!r} is not positive"
        if not (order.price > 0):
            return f"price {order.price!r} is not positive"
        if order.offset in _CLOSING:
            held = self.ledger.pos if order.direction is Direction.SHORT else -self.ledger.pos
            claimed = sum(o.volume for o in self._book
                          if o.direction is order.direction and o.offset in _CLOSING
                          and o.status in (Status.SUBMITTING, Status.NOTTRADED))
            if order.volume > held - claimed:
                side = "long" if order.direction is Direction.SHORT else "short"
                return f"closing {order.volume} with {max(held, 0)} {side} held and {claimed} already being closed"
        return ""

    # ---- the run ------------------------------------------------------------

    def _history_bars(self, first):
        """The minute bars of the data between tick index first and the test start, as BarData."""
        data = self.data
        if data.bars is not None:
            start = data.ticks.times[self.begin]
            t0 = data.ticks.times[first] if first < self.begin else start
            lo = first_index_at(data.bars.times, t0)
            hi = first_index_at(data.bars.times, start)
            bars = data.bars
            sl = slice(lo, hi)
        else:
            bars = minute_bars(data.ticks, first, self.begin)
            sl = slice(0, len(bars))
        columns = zip(bars.times[sl].tolist(), bars.volume[sl].tolist(), bars.open[sl].tolist(),
                      bars.high[sl].tolist(), bars.low[sl].tolist(), bars.close[sl].tolist())
        return [BarData(self.symbol, self.exchange, moment, Interval.MINUTE, volume, 0.0, 0.0, o, h, low, c, GATEWAY)
                for moment, volume, o, h, low, c in columns]

    def run(self):
        """Runs the whole backtest once; returns a BacktestResult."""
        if self.strategy is not None:
            raise BacktestError("a BacktestEngine runs once; make a new one for another run")
        times = self.data.ticks.times
        self._now = _py_time(times[0])
        self.strategy = self.strategy_class(self, self.config.strategy_name, self.config.vt_symbol, dict(self.setting))
        self.parameters = self.strategy.get_parameters()  # as built; fills may change some later
        self.strategy.on_init()
        self.strategy.inited = True
        self._now = self.start_time
        self.strategy.on_start()
        started = bool(self.strategy.trading)

        clock = time.perf_counter()
        self._replay(self.begin, self.end)
        self.elapsed = time.perf_counter() - clock

        self._now = _py_time(times[self.end - 1])
        self.strategy.on_stop()
        return BacktestResult(self, started)

    def _replay(self, begin, end):
        ticks = self.data.ticks
        on_tick = self.strategy.on_tick
        triggers = self._triggers
        match = self._match
        progress = self.progress
        for s in range(begin, end, CHUNK):
            e = min(s + CHUNK, end)
            # The hot loop, per tick: one tick record made from the columns, one attribute
            # store on the engine, two comparisons with the trigger prices, then the strategy.
            prices = ticks.last_price[s:e].tolist()
            rows = tick_rows(ticks, s, e, self.symbol, self.exchange, GATEWAY)
            drive_ticks(rows, prices, prices, triggers, match, on_tick, self, s)
            if progress is not None:
                progress(e - begin, end - begin)
        self._tick = None

    def _match(self, tick, index):
        """Moves the live orders on at one tick: state notices, then fills at the tick's price."""
        price = tick.last_price
        strategy = self.strategy
        for order in list(self._book):
            status = order.status
            if status is Status.SUBMITTING:
                order.status = Status.NOTTRADED
                strategy.on_order(order)
            elif status is not Status.NOTTRADED:  # rejected or cancelled: tell, then forget
                self._book.remove(order)
                strategy.on_order(order)
                continue
            if order.status is not Status.NOTTRADED:  # on_order may have cancelled it
                continue
            if order.direction is Direction.LONG:
                if price > order.price:
                    continue
                fill_price = price if price < order.price else order.price
            else:
                if price < order.price:
                    continue
                fill_price = price if price > order.price else order.price
            self._fill(order, fill_price, tick, index)
        # Callbacks above may have sent or cancelled orders; those wait for the next tick.
        if not any(o.status is not Status.NOTTRADED for o in self._book):
            self._reset_triggers()

    def _fill(self, order, price, tick, index):
        self._book.remove(order)
        order.traded = order.volume
        order.status = Status.ALLTRADED
        self._trade_count += 1
        tradeid = str(self._trade_count)
        self.ledger.book(index, tick.datetime, tradeid, order.vt_orderid, order.direction, order.offset,
                         price, order.volume)
        strategy = self.strategy
        strategy.pos = self.ledger.pos
        strategy.on_order(order)
        trade = TradeData(self.symbol, self.exchange, order.orderid, tradeid, order.direction, order.offset,
                          price, order.volume, tick.datetime, GATEWAY)
        strategy.on_trade(trade)


def run_backtest(strategy_class, setting, data: MarketData, config: BacktestConfig = BacktestConfig(),
                 progress=None) -> BacktestResult:
    """Backtests ``strategy_class`` with ``setting`` on ``data`` once; the entry point for every caller."""
    return BacktestEngine(strategy_class, setting, data, config, progress).run()
