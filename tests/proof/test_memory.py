"""Many callbacks over every path, error paths included, leave no reference and no memory behind.

One workout round drives every callback of the strategy through its normal
paths and its error paths (engine operations that raise, records without the
attributes read, formulas that fail or are missing, calls with wrong
arguments) and ends in the state it started from. After a warm-up round, many
more rounds must leave the reference counts of every object handed in as they
were, the number of allocated interpreter blocks flat and the process's
resident memory bounded. The twin runs the same workout: it shows that the
workout itself holds on to nothing.
"""

import gc
import os
import sys
from datetime import timedelta

import numpy as np
import pytest
from orvan_ctastrategy.qmr import BarData, Direction, Exchange, Interval, Offset, TickData, TradeData
from proof_harness import MODULE_NAME, T0, TWIN_NAME, VT_SYMBOL, load_implementations, restore_namespace

MODULE, TWIN = load_implementations()
CALLS = int(os.environ.get("WQ_MEMORY_CALLS", "200000"))
ORDER_IDS = ["MEM.1"]


class Quiet:
    """The cta_engine protocol, answering at once."""

    def write_log(self, msg, strategy=None):
        pass

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        pass

    def put_strategy_event(self, strategy):
        pass

    def get_pricetick(self, strategy):
        return 0.5

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        return ORDER_IDS


class Refusing(Quiet):
    """Every operation raises."""

    def write_log(self, msg, strategy=None):
        raise RuntimeError("write_log refused")

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        raise RuntimeError("load_bar refused")

    def put_strategy_event(self, strategy):
        raise RuntimeError("put_event refused")

    def get_pricetick(self, strategy):
        raise RuntimeError("get_pricetick refused")


class Unpriced(Quiet):
    def get_pricetick(self, strategy):
        return None


class RefusingOrders(Quiet):
    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        raise RuntimeError("send_order refused")


class Uncomparable:
    def __lt__(self, other):
        raise RuntimeError("no order")

    __gt__ = __le__ = __ge__ = __lt__


class RefusesItems:
    def __getitem__(self, index):
        raise RuntimeError("no items")


def tick_at(minute, price, second=0):
    return TickData("IF2401", Exchange.CFFEX, T0 + timedelta(minutes=minute, seconds=second), last_price=price)


def bar_of(close):
    return BarData(
        "IF2401",
        Exchange.CFFEX,
        T0,
        Interval.MINUTE,
        volume=1.0,
        open_price=close,
        high_price=close,
        low_price=close,
        close_price=close,
    )


def fill_of(direction):
    return TradeData("IF2401", Exchange.CFFEX, "1", "1", direction, Offset.OPEN, 100.0, 1.0)


class Workout:
    """The objects handed to the strategy, made once, and one round over every path."""

    def __init__(self, mod):
        self.mod = mod
        self.quiet, self.refusing, self.unpriced, self.refusing_orders = (
            Quiet(),
            Refusing(),
            Unpriced(),
            RefusingOrders(),
        )
        self.setting = {"WQ1": 2, "WQ2": 3, "WQM": 3}
        self.setting_sell = {"WQ1": 2, "WQ2": 3, "WQM": 3, "direction": "sell", "vol": 2}
        self.setting_bad_direction = {"direction": "Buy"}
        self.setting_bad_offset = {"offset": "Close"}
        self.setting_uncomparable = {"WQ1": Uncomparable()}
        self.setting_string_period = {"WQ2": "5"}
        self.tick = tick_at(0, 100.0)  # moved a minute on in every round
        self.tick_inside = tick_at(0, 100.0, 30)
        self.tick_unpriced = tick_at(0, 0.0, 40)
        self.tick_broken = tick_at(0, 100.0)
        del self.tick_broken.last_price
        self.bar_up, self.bar_down = bar_of(102.0), bar_of(98.0)
        self.bar_broken = bar_of(100.0)
        del self.bar_broken.close_price
        self.fill_long, self.fill_short, self.fill_net = (
            fill_of(d) for d in (Direction.LONG, Direction.SHORT, Direction.NET)
        )
        self.fill_none = fill_of(None)
        self.odd_cross = RefusesItems()
        self.minute = 0

        W = mod.WQibMinute
        self.running = W(self.quiet, "mem", VT_SYMBOL, self.setting)
        self.selling = W(self.quiet, "mem-sell", VT_SYMBOL, self.setting_sell)
        self.idle = W(self.quiet, "mem-idle", VT_SYMBOL, self.setting)
        self.bad_direction = W(self.quiet, "mem-bad-direction", VT_SYMBOL, self.setting_bad_direction)
        self.bad_offset = W(self.quiet, "mem-bad-offset", VT_SYMBOL, self.setting_bad_offset)
        self.unpriced_strategy = W(self.quiet, "mem-unpriced", VT_SYMBOL, self.setting)
        self.refused_orders = W(self.quiet, "mem-refused", VT_SYMBOL, self.setting)
        self.failing = W(self.quiet, "mem-failing", VT_SYMBOL, self.setting)
        for s in (self.running, self.selling, self.unpriced_strategy, self.refused_orders, self.failing):
            s.on_start()
            s.on_tick(self.tick)
        for _ in range(4):
            for s in (self.selling, self.unpriced_strategy, self.refused_orders, self.failing):
                s.on_bar(self.bar_up)
                s.on_bar(self.bar_down)
        self.unpriced_strategy.cta_engine = self.unpriced
        self.refused_orders.cta_engine = self.refusing_orders
        self.failing.cta_engine = self.refusing

    def handed_in(self):
        return {
            name: value
            for name, value in vars(self).items()
            if name
            not in (
                "mod",
                "minute",
                "running",
                "selling",
                "idle",
                "bad_direction",
                "bad_offset",
                "unpriced_strategy",
                "refused_orders",
                "failing",
            )
        }

    def without_averages(self):
        s = self.mod.WQibMinute(self.quiet, "mem-x", VT_SYMBOL, self.setting)
        s.on_start()
        s.on_tick(self.tick_inside)
        return s

    def raising(self):
        """Calls that must raise, each with the exception type it raises."""
        W, run = self.mod.WQibMinute, self.running
        return [
            (RuntimeError, lambda: W(self.refusing, "mem-x", VT_SYMBOL, self.setting)),
            (RuntimeError, lambda: W(self.quiet, "mem-x", VT_SYMBOL, self.setting_uncomparable)),
            (TypeError, lambda: W(self.quiet, "mem-x", VT_SYMBOL, self.setting_string_period)),
            (TypeError, lambda: W(self.quiet, "mem-x", VT_SYMBOL)),
            (TypeError, lambda: W(self.quiet, "mem-x", VT_SYMBOL, self.setting, cta_engine=self.quiet)),
            (RuntimeError, self.failing.on_init),
            (RuntimeError, self.failing.on_start),
            (RuntimeError, self.failing.on_stop),
            (RuntimeError, lambda: self.failing.on_trade(self.fill_long)),
            (RuntimeError, lambda: self.failing.on_bar(self.bar_up)),
            (RuntimeError, self.failing.get_indicator),
            (RuntimeError, lambda: self.refused_orders.on_bar(self.bar_up)),
            (RuntimeError, lambda: self.refused_orders.on_bar(self.bar_down)),
            (AttributeError, lambda: run.on_tick(self.tick_broken)),
            (AttributeError, lambda: run.on_bar(self.bar_broken)),
            (AttributeError, lambda: run.on_trade(self.fill_none)),
            (AttributeError, lambda: self.without_averages().get_signal(self.bar_up)),
            (TypeError, run.on_tick),
            (TypeError, lambda: run.on_bar(self.bar_up, self.bar_down)),
            (TypeError, lambda: run.on_trade(fill=self.fill_long)),
            (TypeError, lambda: run.on_start(self.setting)),
            (TypeError, lambda: run.get_signal(self.bar_up, bar=self.bar_up)),
        ]

    def round(self):
        """One pass over every path; returns the number of callbacks made."""
        calls = 0
        run, mod = self.running, self.mod
        self.minute += 1
        self.tick.datetime = T0 + timedelta(minutes=self.minute)
        self.tick.last_price = 100.0 + (2.0 if self.minute % 2 else -2.0)
        run.on_tick(self.tick)  # finishes a bar: indicator, signal, order
        self.tick_inside.datetime = self.tick.datetime + timedelta(seconds=30)
        self.tick_unpriced.datetime = self.tick.datetime + timedelta(seconds=40)
        for _ in range(6):
            run.on_tick(self.tick_inside)
            run.on_tick(tick=self.tick_inside)
            run.on_tick(self.tick_unpriced)
            self.idle.on_tick(self.tick_inside)
            for fill in (self.fill_long, self.fill_short, self.fill_net):
                run.on_trade(fill)
                self.selling.on_trade(fill)
            self.bad_direction.on_trade(self.fill_none)
            self.idle.on_init()
            self.idle.on_start()
            self.idle.on_stop()
            self.bad_direction.on_start()
            self.bad_offset.on_start()
            calls += 16
        self.selling.on_bar(self.bar_up)
        self.selling.on_bar(bar=self.bar_down)
        self.unpriced_strategy.on_bar(self.bar_up)
        run.get_indicator()
        run.get_signal(self.bar_up)
        W = mod.WQibMinute
        W(self.quiet, "mem-brief", VT_SYMBOL, self.setting_sell).on_bar(self.bar_up)
        W(setting=self.setting, vt_symbol=VT_SYMBOL, strategy_name="mem-kw", cta_engine=self.quiet)
        calls += 8
        for expected, call in self.raising():
            with pytest.raises(expected):
                call()
            calls += 1
        # The formulas as the module namespace holds them: failing, missing, odd.
        namespace = dict(mod.__dict__)
        try:
            mod.CROSS = lambda a, b: self.odd_cross
            with pytest.raises(RuntimeError):
                self.selling.on_bar(self.bar_up)
            mod.CROSS = lambda a, b: np.array([], dtype=bool)
            with pytest.raises(IndexError):
                self.selling.on_bar(self.bar_up)
            del mod.EMA
            with pytest.raises(NameError):
                self.selling.on_bar(self.bar_down)
        finally:
            restore_namespace(mod, namespace)
        calls += 3
        run.on_tick(self.tick_inside)  # the stored tick is the one the round started with
        calls += 1
        return calls


def resident_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.fixture(params=[MODULE_NAME, TWIN_NAME])
def workout(request):
    mod = {MODULE_NAME: MODULE, TWIN_NAME: TWIN}[request.param]
    w = Workout(mod)
    w.round()  # first-time allocations (caches, interned texts) happen here
    gc.collect()
    return w


def exercise(workout, calls):
    """Rounds until `calls` callbacks are made; returns the number of rounds."""
    done = rounds = 0
    while done < calls:
        done += workout.round()
        rounds += 1
    gc.collect()
    return rounds


def test_objects_handed_in_keep_their_reference_counts(workout):
    objects = workout.handed_in()
    before = {name: sys.getrefcount(obj) for name, obj in objects.items()}
    exercise(workout, CALLS // 2)
    after = {name: sys.getrefcount(obj) for name, obj in objects.items()}
    assert after == before


def test_allocated_blocks_stay_flat(workout):
    if sys.getallocatedblocks() == 0:
        pytest.skip("the interpreter is not using its own allocator (PYTHONMALLOC=malloc): no blocks to count")
    exercise(workout, 20_000)
    # A leak on any one path keeps at least one block per round, in every stretch of rounds alike. The
    # interpreter's own caches move a few dozen blocks, and on 3.13 now and then about half a block a
    # round for one stretch (its caches filling as the run goes on), which the next stretch does not
    # repeat: the blocks must stay flat over one of two stretches in a row.
    growth = []
    for _ in range(2):
        before = sys.getallocatedblocks()
        rounds = exercise(workout, CALLS // 4)
        growth.append(sys.getallocatedblocks() - before)
        if growth[-1] < rounds // 2:
            break
    else:
        pytest.fail(f"{growth[0]} and then {growth[1]} blocks more after {rounds} rounds each")


def test_resident_memory_stays_bounded(workout):
    if under_address_sanitizer():
        pytest.skip("AddressSanitizer holds freed memory in quarantine, so resident memory grows by design")
    exercise(workout, 20_000)
    # A leak grows the process in every window; a one-off growth (an arena the allocator maps for another
    # thread of the test worker, a page the interpreter touches late) shows in one window only. So the
    # check takes the smallest growth of a few windows, and stops at the first window that stays flat.
    # 50,000 callbacks each keeping one float (24 bytes) would be ~1.2 MiB; a round that kept a record, a
    # bar or an exception with its traceback much more. Allow a little for the allocator's own arenas.
    windows = []
    for _ in range(3):
        before = resident_kib()
        rounds = exercise(workout, CALLS // 4)
        windows.append(resident_kib() - before)
        if windows[-1] < 1024:
            break
    assert min(windows) < 1024, f"resident memory grew by {windows} KiB over windows of {rounds} rounds"
