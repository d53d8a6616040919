"""What one callback of the strategy costs: compiled module, plain-Python peer, Cython-built peer.

Every implementation runs on the same host: the stand-in engine package for
bars, windows and formulas, and a cta_engine whose operations return at once
(a constant price tick, a constant list of order ids). Each callback is also
measured with a stub host library (bar generator, window and formulas reduced
to table look-ups), where the strategy's own cost is not buried under numpy.
Two figures per callback:

* wall clock: ns per call, best of several rounds; the implementations take
  turns within each round so drifting machine load hits all of them alike;
* instructions: Ir per call counted by callgrind, in a child process per
  (implementation, callback) that makes the calls once with N calls and once
  with none, collecting only inside that region; the difference divided by N
  is the cost of one call. Instruction counts repeat from run to run to within
  a few instructions, so they are the figures to compare across machines and
  builds.

Then a soak: ten million callbacks over every path of the compiled module,
error paths included, checking that resident memory stays flat and that the
records, settings and engines handed in keep their reference counts.

Run through bench/run.sh, or directly with the module, the host and the peer
on PYTHONPATH (Cython importable for the third column).
"""

import argparse
import gc
import hashlib
import json
import os
import shlex
import subprocess
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from datetime import datetime, timedelta
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
PEER_DIR = ROOT / "tests" / "peer"
PEER_SOURCE = PEER_DIR / "wq_minute_ib_peer.py"
BUILD = BENCH / "build"
CYTHON_DIR = BUILD / "cython"
CALLGRIND_DIR = BUILD / "callgrind"
RESULTS = BENCH / "results"
CYTHON_NAME = "wq_minute_ib_cy"

if str(PEER_DIR) not in sys.path:
    sys.path.append(str(PEER_DIR))

from orvan_ctastrategy.qmr import BarData, TickData, TradeData  # noqa: E402
from orvan_ctastrategy.qmr import Direction, Exchange, Interval, Offset  # noqa: E402

IMPLEMENTATIONS = ("module", "peer", "cython")
MODULE_NAMES = {"module": "wq_minute_ib", "peer": "wq_minute_ib_peer", "cython": CYTHON_NAME}


# ---------------------------------------------------------------------------
# The Cython column: the peer's own source, compiled under another name.

def build_cython():
    """Compile tests/peer/wq_minute_ib_peer.py as wq_minute_ib_cy (rebuilt when the source changes)."""
    import Cython
    from Cython.Build import cythonize

    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = CYTHON_DIR / (CYTHON_NAME + suffix)
    source = PEER_SOURCE.read_bytes()
    cflags = sysconfig.get_config_var("CFLAGS")
    stamp = hashlib.sha256(source + Cython.__version__.encode() + cflags.encode()).hexdigest()
    stamp_file = CYTHON_DIR / "source.sha256"
    if target.exists() and stamp_file.exists() and stamp_file.read_text() == stamp:
        return target

    CYTHON_DIR.mkdir(parents=True, exist_ok=True)
    py = CYTHON_DIR / (CYTHON_NAME + ".py")
    py.write_bytes(source)
    cythonize([str(py)], language_level=3, quiet=True, force=True)
    c_file = py.with_suffix(".c")
    obj = py.with_suffix(".o")
    include = sysconfig.get_paths()["include"]
    cc = shlex.split(sysconfig.get_config_var("CC"))
    compile_cmd = cc + shlex.split(cflags) + shlex.split(sysconfig.get_config_var("CCSHARED"))
    compile_cmd += ["-I" + include, "-c", str(c_file), "-o", str(obj)]
    link_cmd = shlex.split(sysconfig.get_config_var("LDSHARED")) + [str(obj), "-o", str(target)]
    for cmd in (compile_cmd, link_cmd):
        # The generated C draws compiler warnings that are Cython's, not ours: show them only on failure.
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"building {CYTHON_NAME} failed:\n{shlex.join(cmd)}\n{done.stdout[-4000:]}")
    stamp_file.write_text(stamp)
    return target


def load(impl):
    if impl == "cython" and str(CYTHON_DIR) not in sys.path:
        sys.path.append(str(CYTHON_DIR))
    module = __import__(MODULE_NAMES[impl])
    if impl == "cython" and not module.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX")):
        raise RuntimeError(f"{CYTHON_NAME} was imported from {module.__file__}, not from the compiled build")
    return module


# ---------------------------------------------------------------------------
# The host: engine operations that do nothing, records built once.

PRICETICK = 0.5
ORDER_IDS = ["BENCH.1"]
SYMBOL = "IF2401"
VT_SYMBOL = "IF2401.CFFEX"
T0 = datetime(2024, 1, 2, 9, 30)


class NullEngine:
    """The cta_engine protocol with every operation returning at once."""

    __slots__ = ()

    def write_log(self, msg, strategy=None):
        pass

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        pass

    def put_strategy_event(self, strategy):
        pass

    def get_pricetick(self, strategy):
        return PRICETICK

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        return ORDER_IDS


class CountingEngine:
    """Same answers as NullEngine, counting each operation: used to check that a case does what it says."""

    def __init__(self):
        self.counts = dict.fromkeys(("write_log", "load_bar", "put_event", "get_pricetick", "send_order"), 0)

    def write_log(self, msg, strategy=None):
        self.counts["write_log"] += 1

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        self.counts["load_bar"] += 1

    def put_strategy_event(self, strategy):
        self.counts["put_event"] += 1

    def get_pricetick(self, strategy):
        self.counts["get_pricetick"] += 1
        return PRICETICK

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        self.counts["send_order"] += 1
        return ORDER_IDS


def tick_at(minute, price, second=0):
    return TickData(SYMBOL, Exchange.CFFEX, T0 + timedelta(minutes=minute, seconds=second), last_price=price)


def flat_bar(price=100.0):
    return BarData(SYMBOL, Exchange.CFFEX, T0, Interval.MINUTE, volume=1.0, open_price=price,
                   high_price=price, low_price=price, close_price=price)


def trade(direction):
    return TradeData(SYMBOL, Exchange.CFFEX, "1", "1", direction, Offset.OPEN, 100.0, 1.0)


def alternating_price(minute):
    # Closes that swing up and down every minute make the 3-bar average cross
    # the 5-bar one on every bar, buy and sell in turn.
    return 100.0 + (1.0 if minute % 2 else -1.0)


WARM_BARS = 12  # the default window holds 10 bars; two more leave a signal in the flags


def started(mod, engine, setting=None):
    strategy = mod.WQibMinute(engine, "bench", VT_SYMBOL, dict(setting or {}))
    strategy.on_init()
    strategy.on_start()
    return strategy


# ---------------------------------------------------------------------------
# Host library. With the stand-in package, a bar costs tens of microseconds of
# numpy and Python formula code, the same for every implementation, which
# hides what the strategy itself costs. The "stub" library replaces the four
# names the strategy looks up in its module namespace (BarGenerator,
# ArrayManager, EMA, CROSS) by table look-ups that keep the control flow: a
# tick with a new datetime object finishes a bar, bars carry their crossing,
# EMA picks the fast or slow side of it and CROSS hands it back.

UP = (True,)     # a CROSS result whose last element equals true
FLAT = (False,)  # one whose last element does not


class StubBar:
    __slots__ = ("close_price",)

    def __init__(self, fast, slow):
        # EMA(close, WQ1) gives `fast`, EMA(close, WQ2) gives `slow`.
        self.close_price = (slow, fast)


BUY_BAR = StubBar(UP, FLAT)     # CROSS(S1, S2) ends in true
SELL_BAR = StubBar(FLAT, UP)    # only CROSS(S2, S1) does
QUIET_BAR = StubBar(FLAT, FLAT)


class StubBarGenerator:
    __slots__ = ("on_bar", "dt", "turn")

    def __init__(self, on_bar):
        self.on_bar = on_bar
        self.dt = None
        self.turn = False

    def update_tick(self, tick):
        dt = tick.datetime
        if dt is not self.dt:
            self.dt = dt
            self.turn = not self.turn
            self.on_bar(BUY_BAR if self.turn else SELL_BAR)


class StubArrayManager:
    __slots__ = ("inited", "close")

    def __init__(self, size=100):
        self.inited = True
        self.close = QUIET_BAR.close_price

    def update_bar(self, bar):
        self.close = bar.close_price


def stub_ema(S, N):
    return S[N < 4]  # WQ1 is 3 and WQ2 is 5 in every case


def stub_cross(S1, S2):
    return S1


STUB_LIBRARY = {"BarGenerator": StubBarGenerator, "ArrayManager": StubArrayManager, "EMA": stub_ema,
                "CROSS": stub_cross}


@contextmanager
def library(mod, kind):
    if kind == "host":
        yield
        return
    saved = {name: getattr(mod, name) for name in STUB_LIBRARY}
    for name, value in STUB_LIBRARY.items():
        setattr(mod, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            setattr(mod, name, value)


# ---------------------------------------------------------------------------
# The callbacks measured. prepare() builds a strategy in the state the case
# needs plus the arguments of `n` calls, all outside the measured region;
# loop() is the measured region. Each case states the engine calls every call
# must make, and check_case() holds it to that before anything is timed.

def loop_tick(s, args):
    for a in args:
        s.on_tick(a)


def loop_bar(s, args):
    for a in args:
        s.on_bar(a)


def loop_trade(s, args):
    for a in args:
        s.on_trade(a)


def loop_start_stop(s, args):
    for _ in args:
        s.on_start()
        s.on_stop()


def prepare_tick_no_bar(mod, engine, n, lib):
    s = started(mod, engine)
    s.on_tick(tick_at(0, 100.0))
    # The same tick again and again: each one continues the open minute.
    tick = tick_at(0, 101.0, second=30)
    s.on_tick(tick)
    return s, [tick] * n


def prepare_tick_bar_order(mod, engine, n, lib):
    s = started(mod, engine)
    for minute in range(WARM_BARS):
        s.on_tick(tick_at(minute, alternating_price(minute)))
    # One tick per minute: every call finishes the previous minute's bar,
    # whose close turns the crossing the other way, so every call orders.
    return s, [tick_at(m, alternating_price(m)) for m in range(WARM_BARS, WARM_BARS + n)]


def prepare_bar_no_signal(mod, engine, n, lib):
    s = started(mod, engine)
    s.on_tick(tick_at(0, 100.0))
    # Flat closes: both averages equal, no crossing either way.
    bar = flat_bar() if lib == "host" else QUIET_BAR
    for _ in range(WARM_BARS):
        s.on_bar(bar)
    return s, [bar] * n


def prepare_trade(mod, engine, n, lib):
    s = started(mod, engine)
    fills = [trade(Direction.LONG), trade(Direction.SHORT)]
    return s, [fills[i % 2] for i in range(n)]


def prepare_start_stop(mod, engine, n, lib):
    return mod.WQibMinute(engine, "bench", VT_SYMBOL, {}), [None] * n


class Case:
    def __init__(self, key, name, prepare, loop, expect, wall_calls, callgrind_calls, lib="host"):
        self.key = key if lib == "host" else f"{key}.{lib}"
        self.name = name if lib == "host" else f"{name} [stub library]"
        self.prepare_args, self.loop, self.expect, self.lib = prepare, loop, expect, lib
        self.wall_calls, self.callgrind_calls = wall_calls, callgrind_calls

    def prepare(self, mod, engine, n):
        return self.prepare_args(mod, engine, n, self.lib)

    def stub(self, lib):
        return Case(self.key, self.name, self.prepare_args, self.loop, self.expect, self.wall_calls,
                    self.callgrind_calls, lib)


TICK_NO_BAR = Case("tick_no_bar", "on_tick, no bar", prepare_tick_no_bar, loop_tick,
                   {"send_order": 0, "put_event": 0, "write_log": 0}, 50_000, 2_000)
# Per call: the get_signal line, the price line and the OK line; one order; one put_event.
TICK_BAR_ORDER = Case("tick_bar_order", "on_tick, bar + signal + order", prepare_tick_bar_order, loop_tick,
                      {"send_order": 1, "put_event": 1, "write_log": 3}, 4_000, 200)
BAR_NO_SIGNAL = Case("bar_no_signal", "on_bar, no signal", prepare_bar_no_signal, loop_bar,
                     {"send_order": 0, "put_event": 1, "write_log": 0}, 10_000, 300)
TRADE = Case("trade", "on_trade", prepare_trade, loop_trade,
             {"send_order": 0, "put_event": 1, "write_log": 0}, 100_000, 5_000)
START_STOP = Case("start_stop", "on_start + on_stop", prepare_start_stop, loop_start_stop,
                  {"send_order": 0, "put_event": 2, "write_log": 2}, 50_000, 2_000)

CASES = (TICK_NO_BAR, TICK_BAR_ORDER, BAR_NO_SIGNAL, TRADE, START_STOP)
STUB_CASES = tuple(case.stub("stub") for case in (TICK_NO_BAR, TICK_BAR_ORDER, BAR_NO_SIGNAL))
for _case, _calls in zip(STUB_CASES, (2_000, 1_000, 1_000)):
    _case.wall_calls, _case.callgrind_calls = 20_000, _calls
CASE_BY_KEY = {case.key: case for case in CASES + STUB_CASES}


def check_case(case, mod, n=24):
    engine = CountingEngine()
    with library(mod, case.lib):
        s, args = case.prepare(mod, engine, n)
        engine.counts = dict.fromkeys(engine.counts, 0)
        case.loop(s, args)
    got = {op: engine.counts[op] for op in case.expect}
    want = {op: per_call * n for op, per_call in case.expect.items()}
    if got != want:
        raise AssertionError(f"{case.name} on {mod.__name__}: expected engine calls {want}, got {got}")


# ---------------------------------------------------------------------------
# Wall clock.

def wall_clock(mods, cases, rounds, scale):
    best = {}
    for r in range(rounds):
        for case in cases:
            n = max(1, int(case.wall_calls * scale))
            impls = list(mods)
            impls = impls[r % len(impls):] + impls[: r % len(impls)]
            for impl in impls:
                mod = mods[impl]
                with library(mod, case.lib):
                    s, args = case.prepare(mod, NullEngine(), n)
                    gc.collect()
                    gc.disable()
                    t0 = time.perf_counter_ns()
                    case.loop(s, args)
                    t1 = time.perf_counter_ns()
                    gc.enable()
                per_call = (t1 - t0) / n
                key = (impl, case.key)
                best[key] = min(best.get(key, per_call), per_call)
    return best


# ---------------------------------------------------------------------------
# Instructions, counted by callgrind.

# The measured region runs inside sys.call_tracing (a C function that calls
# its argument and is used by nothing else here): callgrind collects only
# while that function is on the stack and dumps a part each time it returns.
# Start-up, imports and set-up are never counted, so the count is the same
# from run to run to within a few instructions.
CALLGRIND_OPTIONS = ["--collect-atstart=no", "--toggle-collect=sys_call_tracing",
                     "--dump-after=sys_call_tracing", "--dump-line=no"]


def run_child(impl, case_key, count):
    """The body of one callgrind child: the region once with no call, then with `count` calls."""
    mod = load(impl)
    case = CASE_BY_KEY[case_key]
    with library(mod, case.lib):
        s, args = case.prepare(mod, NullEngine(), count)
        gc.collect()
        gc.disable()
        sys.call_tracing(case.loop, (s, args[:0]))
        sys.call_tracing(case.loop, (s, args))


def child_env(mods):
    # The children import exactly the files the parent measured.
    import orvan_ctastrategy

    dirs = [str(Path(m.__file__).resolve().parent) for m in mods.values()]
    dirs.append(str(Path(orvan_ctastrategy.__file__).resolve().parent.parent))
    path = []
    for d in dirs:
        if d not in path:
            path.append(d)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(path)
    env["PYTHONHASHSEED"] = "0"
    return env


def dump_total(path):
    for line in path.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError(f"no instruction total in {path}")


def callgrind_ir_per_call(impl, case_key, count, env):
    out = CALLGRIND_DIR / f"{impl}.{case_key}.out"
    for old in CALLGRIND_DIR.glob(out.name + "*"):
        old.unlink()
    cmd = ["valgrind", "--tool=callgrind", *CALLGRIND_OPTIONS, f"--callgrind-out-file={out}",
           sys.executable, str(Path(__file__).resolve()), "--child", impl, case_key, str(count)]
    done = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"callgrind child {impl} {case_key} failed:\n{done.stderr[-4000:]}")
    # Dump 1: the region with no call (the loop's own entry and exit); dump 2: `count` calls.
    empty = dump_total(Path(f"{out}.1"))
    full = dump_total(Path(f"{out}.2"))
    return (full - empty) / count


def instructions(mods, cases, scale, jobs):
    CALLGRIND_DIR.mkdir(parents=True, exist_ok=True)
    env = child_env(mods)
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        runs = {(impl, case.key): pool.submit(callgrind_ir_per_call, impl, case.key,
                                              max(1, int(case.callgrind_calls * scale)), env)
                for case in cases for impl in mods}
        return {key: future.result() for key, future in runs.items()}


# ---------------------------------------------------------------------------
# Soak: ten million callbacks over every path of the compiled module.

def vm_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


class FailingEngine(NullEngine):
    """Every operation raises: the error path out of each callback."""

    __slots__ = ()

    def write_log(self, msg, strategy=None):
        raise RuntimeError("write_log refused")

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        raise RuntimeError("load_bar refused")

    def put_strategy_event(self, strategy):
        raise RuntimeError("put_event refused")

    def get_pricetick(self, strategy):
        raise RuntimeError("get_pricetick refused")

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        raise RuntimeError("send_order refused")


class NoPricetickEngine(NullEngine):
    __slots__ = ()

    def get_pricetick(self, strategy):
        return None


class OrderRefusingEngine(NullEngine):
    __slots__ = ()

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        raise RuntimeError("send_order refused")


class SoakFixture:
    """The objects handed to the strategy during the soak, built once so their reference counts can be watched."""

    def __init__(self, mod):
        self.mod = mod
        self.engine = NullEngine()
        self.failing = FailingEngine()
        self.no_pricetick = NoPricetickEngine()
        self.refusing = OrderRefusingEngine()
        self.setting = {}
        self.setting_sell = {"direction": "sell", "WQ1": 2, "WQ2": 4, "WQM": 3}
        self.setting_bad_direction = {"direction": "Buy"}
        self.setting_bad_offset = {"offset": "Open"}
        self.setting_uncomparable = {"WQ1": "3"}
        self.tick = tick_at(0, 100.0)  # moved to the next minute before each bar-finishing call
        self.tick_inside = tick_at(0, 100.0, second=30)
        self.tick_no_price = tick_at(0, 0.0, second=40)
        self.tick_broken = tick_at(0, 100.0)
        del self.tick_broken.last_price
        self.bar_up = flat_bar(101.0)
        self.bar_down = flat_bar(99.0)
        self.fill_long = trade(Direction.LONG)
        self.fill_short = trade(Direction.SHORT)
        self.fill_net = trade(Direction.NET)
        self.fill_without_direction = trade(None)
        self.minute = 0

        W = mod.WQibMinute
        self.running = W(self.engine, "soak", VT_SYMBOL, self.setting)
        self.running_sell = W(self.engine, "soak-sell", VT_SYMBOL, self.setting_sell)
        self.idle = W(self.engine, "soak-idle", VT_SYMBOL, self.setting)
        self.bad_direction = W(self.engine, "soak-bad-direction", VT_SYMBOL, self.setting_bad_direction)
        self.bad_offset = W(self.engine, "soak-bad-offset", VT_SYMBOL, self.setting_bad_offset)
        self.unpriced = W(self.no_pricetick, "soak-unpriced", VT_SYMBOL, self.setting)
        self.refused = W(self.engine, "soak-refused", VT_SYMBOL, self.setting)
        self.failing_strategy = W(self.engine, "soak-failing", VT_SYMBOL, self.setting)
        for s in (self.running, self.running_sell, self.unpriced, self.refused):
            s.on_start()
            s.on_tick(self.tick)
        for _ in range(WARM_BARS):
            for s in (self.unpriced, self.refused, self.running_sell):
                s.on_bar(self.bar_up)
                s.on_bar(self.bar_down)
        self.refused.cta_engine = self.refusing
        self.failing_strategy.cta_engine = self.failing

    def watched(self):
        names = ("engine", "failing", "no_pricetick", "refusing", "setting", "setting_sell", "setting_bad_direction",
                 "setting_bad_offset", "setting_uncomparable", "tick", "tick_inside", "tick_no_price", "tick_broken",
                 "bar_up", "bar_down", "fill_long", "fill_short", "fill_net", "fill_without_direction")
        return {name: getattr(self, name) for name in names}

    def round(self):
        """One pass over every path; returns the number of callbacks made. Ends in the state it started from."""
        calls = 0
        W = self.mod.WQibMinute
        run = self.running
        # A tick of a new minute: the previous bar is finished, signalled and ordered.
        self.minute += 1
        tick = self.tick
        tick.datetime = T0 + timedelta(minutes=self.minute)
        tick.last_price = alternating_price(self.minute)
        run.on_tick(tick)
        self.tick_inside.datetime = tick.datetime + timedelta(seconds=30)
        self.tick_no_price.datetime = tick.datetime + timedelta(seconds=40)
        calls += 1
        for _ in range(40):
            run.on_tick(self.tick_inside)
            run.on_trade(self.fill_long)
            run.on_trade(self.fill_short)
            run.on_trade(self.fill_net)
            self.idle.on_tick(self.tick_inside)
            self.running_sell.on_trade(self.fill_long)
            self.running_sell.on_trade(self.fill_short)
            self.bad_direction.on_trade(self.fill_without_direction)
            calls += 8
        for _ in range(4):
            run.on_tick(self.tick_no_price)
            self.idle.on_start()
            self.idle.on_stop()
            self.bad_direction.on_start()
            self.bad_offset.on_start()
            self.idle.on_init()
            self.unpriced.on_bar(self.bar_up)
            calls += 7
        # Bars straight to on_bar: a buy and a sell signal, each ordering.
        self.running_sell.on_bar(self.bar_up)
        self.running_sell.on_bar(bar=self.bar_down)
        calls += 2
        # Error paths: each call raises, and the exception goes back to the caller.
        for call in (
            lambda: run.on_tick(self.tick_broken),
            lambda: run.on_trade(self.fill_without_direction),
            lambda: self.refused.on_bar(self.bar_up),
            lambda: self.refused.on_bar(self.bar_down),
            lambda: self.failing_strategy.on_init(),
            lambda: self.failing_strategy.on_start(),
            lambda: self.failing_strategy.on_stop(),
            lambda: self.failing_strategy.on_trade(self.fill_long),
            lambda: W(self.engine, "soak-uncomparable", VT_SYMBOL, self.setting_uncomparable),
            lambda: W(self.failing, "soak-failing-init", VT_SYMBOL, self.setting),
            lambda: run.on_tick(),
            lambda: run.on_trade(self.fill_long, self.fill_short),
            lambda: run.on_bar(tick=self.bar_up),
            lambda: run.on_start(self.setting),
        ):
            try:
                call()
            except (RuntimeError, AttributeError, TypeError):
                pass
            else:
                raise AssertionError("an error path of the soak returned normally")
            calls += 1
        # A short-lived instance: construction, a bar into a window that is not ready, gone again.
        W(self.engine, "soak-brief", VT_SYMBOL, self.setting_sell).on_bar(self.bar_up)
        calls += 2
        # Leave the tick that ended the previous round stored again.
        run.on_tick(self.tick_inside)
        calls += 1
        return calls


def soak(mod, total):
    fixture = SoakFixture(mod)
    per_round = fixture.round()
    warm_rounds = max(1, total // per_round // 100)
    for _ in range(warm_rounds):
        fixture.round()
    gc.collect()
    watched = fixture.watched()
    refs_before = {name: sys.getrefcount(obj) for name, obj in watched.items()}
    blocks_before = sys.getallocatedblocks()
    rss_before = vm_rss_kib()
    t0 = time.perf_counter()
    calls = 0
    while calls < total:
        calls += fixture.round()
    elapsed = time.perf_counter() - t0
    gc.collect()
    rss_after = vm_rss_kib()
    blocks_after = sys.getallocatedblocks()
    refs_after = {name: sys.getrefcount(obj) for name, obj in watched.items()}
    return {
        "calls": calls,
        "seconds": elapsed,
        "rss_before_kib": rss_before,
        "rss_after_kib": rss_after,
        "allocated_blocks_before": blocks_before,
        "allocated_blocks_after": blocks_after,
        "refcounts_before": refs_before,
        "refcounts_after": refs_after,
    }


# ---------------------------------------------------------------------------
# Report.

def ratio(a, b):
    return a / b if b else float("nan")


def table(wall, ir, impls, cases):
    have_cy = "cython" in impls
    head = ["callback", "ns module", "ns peer"] + (["ns cython"] if have_cy else []) + ["ns m/p"]
    head += (["ns m/c"] if have_cy else [])
    if ir:
        head += ["Ir module", "Ir peer"] + (["Ir cython"] if have_cy else []) + ["Ir m/p"]
        head += (["Ir m/c"] if have_cy else []) + ["target"]
    rows = []
    all_met = True
    for case in cases:
        w = {impl: wall[impl, case.key] for impl in impls}
        row = [case.name] + [f"{w[i]:.0f}" for i in impls] + [f"{ratio(w['module'], w['peer']):.2f}"]
        if have_cy:
            row.append(f"{ratio(w['module'], w['cython']):.2f}")
        if ir:
            c = {impl: ir[impl, case.key] for impl in impls}
            mp = ratio(c["module"], c["peer"])
            row += [f"{c[i]:.0f}" for i in impls] + [f"{mp:.2f}"]
            met = mp <= 0.7
            if have_cy:
                mc = ratio(c["module"], c["cython"])
                row.append(f"{mc:.2f}")
                met = met and c["module"] < c["cython"]
            all_met = all_met and met
            row.append("met" if met else "MISSED")
        rows.append(row)
    return head, rows, all_met


def markdown(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" if i == 0 else "---:" for i in range(len(head))) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def plain(head, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    fmt = lambda r: "  ".join(str(x).ljust(w) if i == 0 else str(x).rjust(w) for i, (x, w) in enumerate(zip(r, widths)))
    return "\n".join([fmt(head), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def describe_module(mod):
    info = {"file": mod.__file__}
    cache = ROOT / "build-dev" / "CMakeCache.txt"
    if Path(mod.__file__).resolve().parent == (ROOT / "build-dev").resolve() and cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_BUILD_TYPE:"):
                info["build_type"] = line.split("=", 1)[1]
    return info


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", nargs=3, metavar=("IMPL", "CASE", "COUNT"), help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=7, help="wall-clock rounds; the best one counts (default 7)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiply every call count (default 1)")
    parser.add_argument("--soak-calls", type=int, default=10_000_000, help="callbacks in the soak (0: no soak)")
    parser.add_argument("--no-callgrind", action="store_true", help="wall clock only")
    parser.add_argument("--no-stub", action="store_true", help="leave out the rows with the stub host library")
    parser.add_argument("--no-cython", action="store_true", help="leave out the Cython-built peer")
    parser.add_argument("--strict", action="store_true", help="exit with 2 when an instruction target is missed")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="callgrind children at once")
    args = parser.parse_args(argv)

    if args.child:
        impl, case_key, count = args.child
        run_child(impl, case_key, int(count))
        return 0

    impls = [i for i in IMPLEMENTATIONS if not (args.no_cython and i == "cython")]
    if "cython" in impls:
        build_cython()
    mods = {impl: load(impl) for impl in impls}
    cases = CASES + (() if args.no_stub else STUB_CASES)
    for impl, mod in mods.items():
        print(f"{impl:7} {mod.__file__}")
        for case in cases:
            check_case(case, mod)

    print(f"\nwall clock: {args.rounds} rounds ...", flush=True)
    wall = wall_clock(mods, cases, args.rounds, args.scale)
    ir = {}
    if not args.no_callgrind:
        print(f"instructions: {len(cases) * len(impls)} callgrind children, {args.jobs} at a time ...", flush=True)
        ir = instructions(mods, cases, args.scale, args.jobs)

    head, rows, all_met = table(wall, ir, impls, cases)
    print()
    print(plain(head, rows))
    if ir:
        print("\ntarget per callback: module instructions <= 0.7 x peer" + (" and < cython" if "cython" in impls else ""))
        print("all targets met" if all_met else "SOME TARGETS MISSED")

    report = {
        "python": sys.version,
        "module": describe_module(mods["module"]),
        "wall_ns_per_call": {f"{i}/{c}": v for (i, c), v in wall.items()},
        "instructions_per_call": {f"{i}/{c}": v for (i, c), v in ir.items()},
        "targets_met": all_met if ir else None,
    }

    soak_ok = True
    if args.soak_calls:
        print(f"\nsoak: {args.soak_calls:,} callbacks over every path of the compiled module ...", flush=True)
        result = soak(mods["module"], args.soak_calls)
        report["soak"] = result
        grown = result["rss_after_kib"] - result["rss_before_kib"]
        print(f"  {result['calls']:,} callbacks in {result['seconds']:.1f} s")
        print(f"  VmRSS before {result['rss_before_kib']} KiB, after {result['rss_after_kib']} KiB ({grown:+d} KiB)")
        blocks = result["allocated_blocks_after"] - result["allocated_blocks_before"]
        print(f"  allocated blocks {result['allocated_blocks_before']} -> {result['allocated_blocks_after']} ({blocks:+d})")
        changed = {n: (result["refcounts_before"][n], result["refcounts_after"][n]) for n in result["refcounts_before"]
                   if result["refcounts_before"][n] != result["refcounts_after"][n]}
        print("  refcounts of the objects passed in:")
        for name, before in result["refcounts_before"].items():
            print(f"    {name:24} {before} -> {result['refcounts_after'][name]}")
        # A leak of one small object per call would add ~10,000,000 blocks and hundreds of MiB.
        soak_ok = not changed and grown < 4096 and blocks < 10_000
        print("  soak: " + ("no growth, no reference leaks" if soak_ok else "FAILED"))

    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "latest.json").write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
    (RESULTS / "latest.md").write_text(markdown(head, rows) + "\n")
    print(f"\nwritten: {RESULTS / 'latest.json'}, {RESULTS / 'latest.md'}")
    if not soak_ok:
        return 1
    return 2 if args.strict and ir and not all_met else 0


if __name__ == "__main__":
    sys.exit(main())
