"""The backtesting engine: plays the strategy engine's part for one strategy on recorded data.

Run order: build the strategy from its setting; on_init, during which
load_bar(days) hands the strategy the minute bars of the last `days` trading
days before the test period; on_start; every tick of the test period, in
time order, to on_tick; on_stop after the last tick.

Orders go down to the broker (run.broker), which keeps the order book and
fills orders by the run's fill rule; at each tick, before the strategy sees
it, the broker moves the live orders on when the tick's prices reach one of
its trigger prices, and reports each notice and fill back to the engine (the
broker's BrokerEvents). The engine books the fill in its ledger, sets the
strategy's position and calls the strategy; the broker never does. Every call
into the strategy goes through call_strategy: an exception escaping it ends
the run as a StrategyError naming the callback and the event's time.
"""

import os
import time
from collections import namedtuple
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import datetime
from typing import Any, NoReturn

import numpy as np
from orvan_ctastrategy.qmr import (
    BarData,
    BarGenerator,
    CtaTemplate,
    Direction,
    Interval,
    Offset,
    OrderData,
    TradeData,
)
from orvan_ctastrategy.qmr.cta_engine import CtaEngine

from ..data.market_data import MarketData, first_index_at, trading_days
from ..errors import BacktestError, StrategyError, shown
from ..watch import note
from .broker import GATEWAY, Broker, choose_fill_rule, trigger_columns
from .config import BacktestConfig
from .ledger import Ledger
from .minute_bars import minute_bars
from .period import period_end_index, period_start_index, py_time
from .strategy_calls import WatchingInterrupts, call_strategy, passes_through
from .tick_loop import drive_ticks, tick_rows
from .variables import EMPTY, StrategyVariables, VariableRecorder

REPLAY = "the tick replay (on_tick and the callbacks it leads to)"  # what a watching parent is told

ENGINE_SOURCE = "engine"
DEFAULT_CONFIG = BacktestConfig()  # frozen, so one shared default is safe
CHUNK = 16384  # ticks replayed between progress reports

LogLine = namedtuple("LogLine", "datetime source message")


@dataclass(frozen=True)
class RunRecord:
    """What one run leaves behind, as the engine saw it; the results stage derives the rest."""

    config: BacktestConfig
    parameters: dict  # the strategy's parameters as it was built
    source: str  # where the data came from
    started: bool  # whether on_start left the strategy trading
    started_at: datetime | None  # wall-clock time the run began
    elapsed: float  # seconds the tick replay took
    fill_rule: str  # "quote" or "last"
    fills: list  # ledger.Fill, in the order they happened
    orders: list  # OrderData of every order sent, in the order sent
    logs: list  # LogLine
    times: np.ndarray  # the test period's tick times
    prices: np.ndarray  # and their last prices
    begin: int  # index of the test period's first tick in the data
    history_bars: int
    strategy_events: int
    rejected: int  # orders the broker turned down
    quote_fills: int  # fills priced by the quote rule
    end_position: float
    # The test period's best bid and ask (None for data without quotes) and the day's running
    # volume at each tick; what the strategy showed of its state at each of its events.
    bids: np.ndarray | None = None
    asks: np.ndarray | None = None
    volumes: np.ndarray | None = None
    variables: StrategyVariables = EMPTY

    data_kind: str = "tick"  # "tick" or "bar": what the data file held
    folds_ticks: bool = False  # whether the strategy builds its own bars from ticks (holds a BarGenerator)


def _event_moment(source: Any) -> datetime | None:
    """The time of what put_strategy_event recorded: a tick's time, or the engine's clock outside the replay."""
    return source if isinstance(source, datetime) or source is None else source.datetime


def folds_ticks(strategy: object) -> bool:
    """Whether the strategy holds a bar generator, i.e. makes its own bars from the ticks it is given."""
    try:
        values = list(vars(strategy).values())
    except TypeError:  # an instance without a __dict__ shows no fields to look at
        return False
    return any(isinstance(value, BarGenerator) for value in values)


def _check_arguments(setting: object, data: object, config: object, progress: object) -> None:
    """A TypeError that says what was expected, instead of an AttributeError from deep inside the run."""

    def wrong(what: str, value: object, expected: str) -> NoReturn:
        raise TypeError(f"{what} must be {expected}, not {type(value).__name__} ({shown(value)})")

    if not isinstance(data, MarketData):
        hint = "; load a file with wq_backtest.load_market_data(path)" if isinstance(data, (str, os.PathLike)) else ""
        wrong("data", data, "MarketData (from wq_backtest.load_market_data)" + hint)
    if not isinstance(config, BacktestConfig):
        hint = "; BacktestConfig(**d) makes one of a dict" if isinstance(config, dict) else ""
        wrong("config", config, "a BacktestConfig" + hint)
    if setting is not None and not isinstance(setting, Mapping):
        wrong("setting", setting, "a dict of parameter names to values")
    if progress is not None and not callable(progress):
        wrong("progress", progress, "a function progress(done, total)")


class BacktestEngine(CtaEngine):
    """Answers the operations CtaTemplate forwards to its engine, declared by CtaEngine."""

    def __init__(
        self,
        strategy_class: type[CtaTemplate],
        setting: Mapping[str, Any] | None,
        data: MarketData,
        config: BacktestConfig = DEFAULT_CONFIG,
        progress: Callable[[int, int], object] | None = None,
    ) -> None:
        """``progress``, when given, is called as progress(done, total) after each chunk of ticks."""
        config = DEFAULT_CONFIG if config is None else config
        _check_arguments(setting, data, config, progress)
        self.strategy_class = strategy_class
        self.setting = dict(setting or {})
        self.data = data
        self.config = config
        self.progress = progress
        self.symbol, self.exchange = config.symbol_and_exchange()
        self.begin = period_start_index(data.ticks, config.start, config.history_days)
        self.end = period_end_index(data.ticks, self.begin, config.end)
        self.fill_rule = choose_fill_rule(config.fill, data.ticks)

        # Any: the strategy is whatever the class builds; the engine calls what CtaTemplate declares.
        self.strategy: Any = None
        self.ledger = Ledger(config.capital, config.size, config.rate, config.slippage)
        self.broker = Broker(self.symbol, self.exchange, self.fill_rule, self._event_time, self, self._position)
        self.logs: list[LogLine] = []
        self.strategy_events = 0
        self.history_bars = 0
        self._tick: Any = None  # the TickData being replayed, for the time of what it causes
        self._now: datetime | None = None  # event time outside the tick replay
        self.elapsed: float | None = None  # seconds the tick replay took
        self.parameters: dict | None = None
        self.variables = VariableRecorder(_event_moment)

    @property
    def orders(self) -> dict[str, OrderData]:
        """vt_orderid -> OrderData of every order sent."""
        return self.broker.orders

    @property
    def rejected(self) -> int:
        return self.broker.rejected

    # ---- test period ------------------------------------------------------

    @property
    def start_time(self) -> datetime:
        return py_time(self.data.ticks.times[self.begin])

    def _history_begin(self, days: int) -> int:
        """Index of the first tick of the last ``days`` trading days before the test period."""
        times = self.data.ticks.times[: self.begin]
        if days <= 0 or len(times) == 0:
            return self.begin
        dates = trading_days(times)
        return first_index_at(times, dates[max(len(dates) - days, 0)])

    # ---- the operations CtaTemplate forwards to -----------------------------

    def write_log(self, msg: str, strategy: Any = None) -> None:
        tick = self._tick
        moment = tick.datetime if tick is not None else self._now
        source = ENGINE_SOURCE if strategy is None else getattr(strategy, "strategy_name", ENGINE_SOURCE)
        self.logs.append(LogLine(moment, source, msg))

    def put_strategy_event(self, strategy: Any) -> None:
        self.strategy_events += 1
        # What the strategy shows of its state at this event, for variables.csv and the report.
        self.variables.record(self._tick if self._tick is not None else self._now, strategy)

    def get_pricetick(self, strategy: Any) -> float | None:
        return self.config.pricetick

    def load_bar(
        self,
        vt_symbol: str,
        days: int,
        interval: Interval = Interval.MINUTE,
        callback: Callable | None = None,
        use_database: bool = False,
    ) -> None:
        if interval is not Interval.MINUTE:
            raise BacktestError(f"load_bar: this backtester has one-minute bars only, not {interval!r}")
        self._check_symbol("load_bar", vt_symbol)
        self._check_days("load_bar", days)
        first = self._history_begin(days)
        bars = self._history_bars(first)
        have = len(trading_days(self.data.ticks.times[first : self.begin]))
        if have < days:
            self.write_log(f"load_bar({days}): the data holds {have} trading day(s) before the test start")
        callback = callback or self.strategy.on_bar
        name = getattr(callback, "__name__", "on_bar")
        for bar in bars:
            self._now = bar.datetime
            self.history_bars += 1
            call_strategy(name, bar.datetime, callback, bar)

    def load_tick(self, vt_symbol: str, days: int, callback: Callable) -> None:
        self._check_symbol("load_tick", vt_symbol)
        self._check_days("load_tick", days)
        first = self._history_begin(days)
        name = getattr(callback, "__name__", "on_tick")
        for tick in tick_rows(self.data.ticks, first, self.begin, self.symbol, self.exchange, GATEWAY):
            self._now = tick.datetime
            call_strategy(name, tick.datetime, callback, tick)

    def send_order(
        self,
        strategy: Any,
        direction: Direction,
        offset: Offset,
        price: float,
        volume: float,
        stop: bool = False,
        lock: bool = False,
    ) -> list[str]:
        if stop:
            raise BacktestError("stop orders are not supported by this backtester")
        order, rejected_because = self.broker.send_order(direction, offset, price, volume)
        if rejected_because:
            self.write_log(f"order {order.vt_orderid} rejected: {rejected_because}")
        return [order.vt_orderid]

    def cancel_order(self, strategy: Any, vt_orderid: str) -> None:
        self.broker.cancel_order(vt_orderid)

    def cancel_all(self, strategy: Any) -> None:
        self.broker.cancel_all()

    def _check_symbol(self, what: str, vt_symbol: str) -> None:
        if vt_symbol != self.config.vt_symbol:
            raise BacktestError(f"{what}: this backtest has data for {self.config.vt_symbol}, not {vt_symbol}")

    @staticmethod
    def _check_days(what: str, days: object) -> None:
        if isinstance(days, bool) or not isinstance(days, int):
            raise BacktestError(f"{what}: days must be a whole number, got {days!r}")

    def _event_time(self) -> datetime | None:
        return self._tick.datetime if self._tick is not None else self._now

    def _position(self) -> float:
        return self.ledger.pos

    # ---- what the broker reports (BrokerEvents) -------------------------------

    def on_order(self, order: OrderData) -> None:
        call_strategy("on_order", self._event_time(), self.strategy.on_order, order)

    def on_trade(self, order: OrderData, trade: TradeData, index: int) -> None:
        # Booked and the position moved before the strategy hears of the fill, so that
        # on_order and on_trade both see strategy.pos as it now is.
        moment = trade.datetime
        assert moment is not None and trade.direction is not None  # the broker's trades carry both
        self.ledger.book(
            index, moment, trade.tradeid, order.vt_orderid, trade.direction, trade.offset, trade.price, trade.volume
        )
        strategy = self.strategy
        strategy.pos = self.ledger.pos
        call_strategy("on_order", moment, strategy.on_order, order)
        call_strategy("on_trade", moment, strategy.on_trade, trade)

    # ---- the run ------------------------------------------------------------

    def _history_bars(self, first: int) -> list[BarData]:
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
        columns = zip(
            bars.times[sl].tolist(),
            bars.volume[sl].tolist(),
            bars.open[sl].tolist(),
            bars.high[sl].tolist(),
            bars.low[sl].tolist(),
            bars.close[sl].tolist(),
        )
        return [
            BarData(self.symbol, self.exchange, moment, Interval.MINUTE, volume, 0.0, 0.0, o, h, low, c, GATEWAY)
            for moment, volume, o, h, low, c in columns
        ]

    def run(self) -> RunRecord:
        """Runs the whole backtest once; returns what it left behind (results.build_result makes the record)."""
        if self.strategy is not None:
            raise BacktestError("a BacktestEngine runs once; make a new one for another run")
        with WatchingInterrupts():
            return self._run()

    def _run(self) -> RunRecord:
        started_at = datetime.now()
        times = self.data.ticks.times
        self._now = py_time(times[0])
        note("__init__")
        self.strategy = call_strategy(
            "__init__",
            self._now,
            self.strategy_class,
            self,
            self.config.strategy_name,
            self.config.vt_symbol,
            dict(self.setting),
        )
        folds = folds_ticks(self.strategy)
        self.parameters = self.strategy.get_parameters()  # as built; fills may change some later
        note("on_init")
        call_strategy("on_init", self._now, self.strategy.on_init)
        self.strategy.inited = True
        self._now = self.start_time
        note("on_start")
        call_strategy("on_start", self._now, self.strategy.on_start)
        started = bool(self.strategy.trading)

        clock = time.perf_counter()
        note(REPLAY)
        self._replay(self.begin, self.end)
        self.elapsed = elapsed = time.perf_counter() - clock

        self._now = py_time(times[self.end - 1])
        note("on_stop")
        call_strategy("on_stop", self._now, self.strategy.on_stop)
        note("the writing of the output", strategy=False)
        ticks = self.data.ticks
        return RunRecord(
            config=self.config,
            parameters=self.parameters,
            source=self.data.source,
            started=started,
            started_at=started_at,
            elapsed=elapsed,
            fill_rule=self.fill_rule,
            fills=self.ledger.fills,
            orders=list(self.broker.orders.values()),
            logs=self.logs,
            times=ticks.times[self.begin : self.end],
            prices=ticks.last_price[self.begin : self.end],
            begin=self.begin,
            history_bars=self.history_bars,
            strategy_events=self.strategy_events,
            rejected=self.broker.rejected,
            quote_fills=self.broker.quote_fills,
            end_position=self.ledger.pos,
            bids=None if ticks.bid_price_1 is None else ticks.bid_price_1[self.begin : self.end],
            asks=None if ticks.ask_price_1 is None else ticks.ask_price_1[self.begin : self.end],
            volumes=ticks.volume[self.begin : self.end],
            variables=self.variables.series(),
            data_kind=self.data.kind,
            folds_ticks=folds,
        )

    def _replay(self, begin: int, end: int) -> None:
        ticks = self.data.ticks
        on_tick = self.strategy.on_tick
        triggers = self.broker.triggers
        match = self.broker.match
        fill_rule = self.fill_rule
        progress = self.progress
        try:
            for s in range(begin, end, CHUNK):
                e = min(s + CHUNK, end)
                # The prices each side is tested at: the ask and the bid of a
                # quoted tick under the quote rule, else the last price.
                buy_at, sell_at = trigger_columns(ticks, s, e, fill_rule)
                rows = tick_rows(ticks, s, e, self.symbol, self.exchange, GATEWAY)
                try:
                    # The hot loop, per tick: one tick record made from the columns, one
                    # attribute store on the engine, two comparisons with the trigger prices,
                    # then the strategy.
                    drive_ticks(rows, buy_at, sell_at, triggers, match, on_tick, self, s)
                except BaseException as exc:
                    if passes_through(exc):
                        raise
                    # on_order and on_trade are named by the engine's broker handlers; anything else came out of on_tick.
                    raise StrategyError("on_tick", self._tick.datetime, exc) from exc
                if progress is not None:
                    progress(e - begin, end - begin)
        finally:
            self._tick = None
