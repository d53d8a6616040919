"""How fast the backtester replays ticks on the compiled host and on its Python reference, how much
of that time the strategy itself takes, how many instructions a tick costs, and whether memory
stays flat over a long run.

    python bench/backtest_speed.py [--ticks 1000000] [--strategy MOD:CLASS] [--repeat 3]
                                   [--callgrind-ticks 50000] [--memory-ticks 10000000]

Every measurement runs in a child process, so that each has one host: the accelerated one
(orvan_ctastrategy.qmr with its compiled _speedups) and the Python reference (the same package
with WQ_RUN_PURE_PYTHON=1). The children run one after another, never side by side.

Data: three days of history plus --ticks test ticks, a tick every 0.5 s in the day sessions, the
price a seeded random walk with trend spells, bid one tick under the last price and ask at it.
It is made as columns before any clock starts; the timed part is the replay of the test ticks
(tick records, order matching, the strategy's callbacks and the host code they call). The
fastest of --repeat replays counts: other work on the machine only ever slows a run down.

Instructions per tick: callgrind counts the instructions of one replay of --callgrind-ticks ticks
in a child run under valgrind (cut out of the run at the engine's two clock reads around the
replay, so setup is left out), per tick. Exact and repeatable, unlike the wall clock of a shared
machine (whose speed the "empty Python call" line gauges).

Memory: one accelerated replay of --memory-ticks ticks samples the resident set size after every
chunk of ticks; the growth from the first tenth of the run to its end is printed.

Strategy share: the time spent inside the strategy's callbacks, leaving out
the host code they call (BarGenerator.update_tick, ArrayManager.update_bar,
EMA, CROSS and the CtaTemplate operations, which run engine code). Timing
every call with wrappers does not work here: a Python-level timer costs more
than the strategy's on_tick itself. So it is found by calibration:

  1. Each callback is timed alone, many times over, on a strategy whose host
     objects are replaced by C builtins that do nothing (the bar generator's
     update_tick is a zero-length deque's append, EMA is divmod, CROSS is
     tuple concatenation, so that the first crossing test fails and the
     second passes: every bar takes the costliest path, two CROSS calls, a
     sell signal, three log lines and an order). on_tick's time is taken net
     of calling the same builtin directly; on_bar's and on_trade's include
     their stubs' cost, so those two are upper bounds.
  2. The strategy's time in the real run is then (ticks x on_tick) +
     (finished bars x on_bar) + (fills x on_trade), and its share is that over
     the plain run's time.
"""

import argparse
import importlib
import json
import operator
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

# One core: numpy's BLAS threads would otherwise spin beside the replay on a shared machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
for extra in (ROOT / "host", ROOT / "backtest", ROOT / "build-dev", ROOT / "tests" / "twin"):
    if str(extra) not in sys.path:
        sys.path.append(str(extra))

from orvan_ctastrategy.qmr import BarData, Direction, Exchange, Offset, TradeData  # noqa: E402
from wq_backtest import BacktestConfig, BacktestEngine, build_result  # noqa: E402
from wq_backtest.data.market_data import MarketData, TickSeries  # noqa: E402
from wq_backtest.run.minute_bars import minute_bars  # noqa: E402

TICKS_PER_DAY = 225 * 60 * 2  # 09:00-10:15, 10:30-11:30, 13:30-15:00 at 2 ticks a second
SESSIONS_MIN = ((9 * 60, 10 * 60 + 15), (10 * 60 + 30, 11 * 60 + 30), (13 * 60 + 30, 15 * 60))
HISTORY_DAYS = 3
TARGET_RATE = 1_000_000  # accelerated host, ticks a second
TARGET_RATIO = 5.0  # accelerated over the Python reference
PURE_ENV = "WQ_RUN_PURE_PYTHON"
RESULT_TAG = "RESULT "
MEMORY_BYTES_PER_TICK = 8  # growth a tick, beyond the result's own per-tick series, that counts as growing


def make_ticks(test_ticks: int, seed: int = 7) -> MarketData:
    total = HISTORY_DAYS * TICKS_PER_DAY + test_ticks
    days = -(-total // TICKS_PER_DAY)
    half_seconds = np.concatenate([np.arange(a * 120, b * 120) for a, b in SESSIONS_MIN])
    first_day = np.datetime64("2023-01-02")
    dates = np.busday_offset(first_day, np.arange(days), roll="forward")
    times = (dates.astype("M8[us]")[:, None] + (half_seconds * 500_000).astype("m8[us]")[None, :]).reshape(-1)[:total]

    rng = np.random.default_rng(seed)
    spells = rng.integers(-1, 2, size=total // 3000 + 1).repeat(3000)[:total]
    steps = rng.choice(np.array([-1, 0, 1]), size=total, p=[0.25, 0.5, 0.25]) + (rng.random(total) < 0.04) * spells
    price = 4000.0 + np.cumsum(steps)
    price = 4000.0 + (price - 4000.0) % 600 - 300  # keep it in a band
    day_of_tick = np.arange(total) // TICKS_PER_DAY
    per_tick = rng.integers(1, 10, size=total).astype(np.float64)
    running = np.cumsum(per_tick)
    day_start = np.arange(0, total, TICKS_PER_DAY)
    volume = running - running[day_start][day_of_tick]
    ticks = TickSeries("bench", times, price, volume, price - 1.0, price)
    return MarketData(ticks=ticks)


def load_strategy(spec):
    module, _, name = spec.partition(":")
    return getattr(importlib.import_module(module), name)


class _Stub:
    """Stands in for a host object: attributes set as given."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def _best_of(function, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - t)
    return best


def callback_costs(strategy_class, tick, bar, trade, n=100_000):
    """Seconds per call of on_tick, on_bar and on_trade with the host stubbed out."""
    module = sys.modules[strategy_class.__module__]
    nothing = deque(maxlen=0).append  # takes one argument, does nothing, in C
    engine = _Stub(write_log=lambda *a: None)
    strategy = strategy_class(engine, "calibration", "SIM.LOCAL", {})
    strategy.trading = True
    strategy.grid_ready = True
    strategy.last_tick = tick
    strategy.bg = _Stub(update_tick=nothing)
    strategy.am = _Stub(update_bar=nothing, inited=True, close=7.0)
    strategy.write_log = nothing
    strategy.put_event = int
    strategy.get_pricetick = (1.0).__float__
    strategy.buy = strategy.sell = strategy.short = strategy.cover = divmod
    saved = {name: getattr(module, name) for name in ("EMA", "CROSS")}
    # CROSS(S1, S2) ends in 2.0 (not equal to True), CROSS(S2, S1) in 1.0 (equal to True).
    module.EMA, module.CROSS = divmod, operator.add
    try:
        on_tick, on_bar, on_trade = strategy.on_tick, strategy.on_bar, strategy.on_trade
        ticks = [tick] * n
        bars = [bar] * (n // 10)
        trades = [trade] * (n // 10)

        def with_on_tick():
            for t in ticks:
                on_tick(t)

        def bare_host_call():
            for t in ticks:
                nothing(t)

        def with_on_bar():
            for b in bars:
                on_bar(b)

        def with_on_trade():
            for t in trades:
                on_trade(t)

        per_tick = (_best_of(with_on_tick) - _best_of(bare_host_call)) / n
        per_bar = _best_of(with_on_bar) / len(bars)
        per_trade = _best_of(with_on_trade) / len(trades)
    finally:
        for name, value in saved.items():
            setattr(module, name, value)
    return max(per_tick, 0.0), per_bar, per_trade


def run(strategy_class, data):
    engine = BacktestEngine(strategy_class, {}, data, BacktestConfig(history_days=HISTORY_DAYS))
    result = build_result(engine.run())
    return engine, result


def empty_call_ns(calls=200_000, rounds=5):
    """The cost of calling a function that does nothing: a yardstick for how fast this machine runs
    Python right now, so that rates measured on shared or throttled machines can be compared."""

    def nothing(x):
        return None

    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        for i in range(calls):
            nothing(i)
        best = min(best, time.perf_counter() - t)
    return best / calls * 1e9


def host_kind():
    """("accelerated", path of _speedups) or ("reference", None): which host this process runs."""
    from orvan_ctastrategy.qmr import _accelerator

    if _accelerator.speedups is None:
        return "reference", None
    return "accelerated", _accelerator.speedups.__file__


def emit(result):
    print(RESULT_TAG + json.dumps(result), flush=True)


def child_rate(args):
    strategy_class = load_strategy(args.strategy)
    data = make_ticks(args.ticks)
    runs = [run(strategy_class, data) for _ in range(max(args.repeat, 1))]
    engine, result = min(runs, key=lambda r: r[0].elapsed)
    ticks = engine.data.ticks
    bars_finished = len(minute_bars(ticks, engine.begin, engine.end)) - 1  # the last bar never completes
    tick = engine.strategy.last_tick
    bar = BarData("SIM", Exchange.LOCAL, tick.datetime, close_price=tick.last_price)
    trade = TradeData("SIM", Exchange.LOCAL, "1", "1", Direction.LONG, Offset.OPEN, tick.last_price, 1)
    per_tick, per_bar, per_trade = callback_costs(strategy_class, tick, bar, trade)
    strategy_time = result.ticks * per_tick + bars_finished * per_bar + len(result.fills) * per_trade
    kind, path = host_kind()
    emit(
        {
            "host": kind,
            "speedups": path,
            "ticks": result.ticks,
            "elapsed": engine.elapsed,
            "runs": [r[0].elapsed for r in runs],
            "fills": len(result.fills),
            "history_bars": result.history_bars,
            "bars": bars_finished,
            "on_tick": per_tick,
            "on_bar": per_bar,
            "on_trade": per_trade,
            "strategy_time": strategy_time,
            "empty_call_ns": empty_call_ns(),
        }
    )


def child_replays(args):
    """Under callgrind: the data, then --replays backtests; nothing else reads the clock."""
    strategy_class = load_strategy(args.strategy)
    data = make_ticks(args.ticks)
    ticks = 0
    for _ in range(args.replays):
        ticks = run(strategy_class, data)[1].ticks
    emit({"host": host_kind()[0], "ticks": ticks})


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child_memory(args):
    strategy_class = load_strategy(args.strategy)
    data = make_ticks(args.ticks)
    samples = []

    def progress(done, total):
        samples.append((done, resident_bytes()))

    engine = BacktestEngine(strategy_class, {}, data, BacktestConfig(history_days=HISTORY_DAYS), progress)
    before = resident_bytes()
    result = build_result(engine.run())
    # The result keeps some series a tick by design (the balance marked at every tick for the report,
    # say); those the data's own columns do not already hold grow the run as it fills them in.
    columns = [c for c in vars(data.ticks).values() if isinstance(c, np.ndarray)]
    kept = sum(
        v.nbytes
        for v in vars(result).values()
        if isinstance(v, np.ndarray) and len(v) == result.ticks and not any(np.shares_memory(v, c) for c in columns)
    )
    emit(
        {
            "kept_per_tick": kept / max(result.ticks, 1),
            "host": host_kind()[0],
            "ticks": result.ticks,
            "elapsed": engine.elapsed,
            "before": before,
            "samples": samples,
            "fills": len(result.fills),
            "logs": len(result.logs),
        }
    )


def child(mode, pure, args, extra=(), wrapper=()):
    """Runs this script in a child process on one host; its RESULT line, parsed."""
    env = dict(os.environ)
    env.pop(PURE_ENV, None)
    if pure:
        env[PURE_ENV] = "1"
    command = [
        *wrapper,
        sys.executable,
        str(Path(__file__).resolve()),
        "--child",
        mode,
        "--ticks",
        str(args.ticks),
        "--strategy",
        args.strategy,
        "--repeat",
        str(args.repeat),
        *extra,
    ]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith(RESULT_TAG)]
    if done.returncode != 0 or not lines:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(
            f"error: the {mode} child ({'reference' if pure else 'accelerated'}) failed with status {done.returncode}"
        )
    return json.loads(lines[-1][len(RESULT_TAG) :])


def callgrind_total(out_file):
    for line in Path(out_file).read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise SystemExit(f"error: no instruction total in {out_file}")


def instructions_per_tick(args, pure):
    """Instructions of one replay of --callgrind-ticks ticks, per tick, counted by callgrind.

    The engine reads time.perf_counter just before and just after the replay, and nothing else in
    the child does; callgrind writes its counts out before each of those two calls, so the second
    part holds exactly the replay.
    """
    small = argparse.Namespace(**{**vars(args), "ticks": args.callgrind_ticks, "repeat": 1})
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        result = child(
            "replays",
            pure,
            small,
            ("--replays", "1"),
            ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-before=time_perf_counter", "-q"),
        )
        parts = sorted(Path(tmp).glob("callgrind.out.*"))
        if [p.name for p in parts] != ["callgrind.out.1", "callgrind.out.2"]:
            raise SystemExit(
                f"error: expected callgrind to cut the run at the replay's two clock reads, "
                f"got parts {[p.name for p in parts]}"
            )
        return callgrind_total(parts[1]) / result["ticks"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ticks", type=int, default=1_000_000)
    parser.add_argument("--strategy", default="wq_minute_ib:WQibMinute")
    parser.add_argument("--repeat", type=int, default=3, help="replays to run; the fastest counts")
    parser.add_argument("--callgrind-ticks", type=int, default=50_000, help="ticks replayed under callgrind (0: skip)")
    parser.add_argument("--memory-ticks", type=int, default=10_000_000, help="ticks of the memory run (0: skip)")
    parser.add_argument("--child", choices=("rate", "replays", "memory"), help=argparse.SUPPRESS)
    parser.add_argument("--replays", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child == "rate":
        return child_rate(args)
    if args.child == "replays":
        return child_replays(args)
    if args.child == "memory":
        return child_memory(args)

    print(
        f"data: {HISTORY_DAYS} days of history + {args.ticks:,} test ticks; strategy {args.strategy}; "
        f"fastest of {args.repeat} replays"
    )
    rates = {}
    for name, pure in (("accelerated", False), ("reference", True)):
        r = child("rate", pure, args)
        if r["host"] != name:
            raise SystemExit(
                f"error: the {name} child ran the {r['host']} host (is the accelerator built and installed?)"
            )
        rates[name] = r
    acc, ref = rates["accelerated"], rates["reference"]
    print(f"machine: an empty Python call takes {acc['empty_call_ns']:.0f} ns here (the rates scale with it)")
    print(f"accelerated host: {acc['speedups']}")

    irs = {}
    if args.callgrind_ticks > 0 and shutil.which("valgrind"):
        print(f"callgrind: one replay of {args.callgrind_ticks:,} ticks per host ...", flush=True)
        with ThreadPoolExecutor(2) as pool:  # instruction counts do not depend on what runs beside them
            counted = {name: pool.submit(instructions_per_tick, args, name == "reference") for name in rates}
            irs = {name: future.result() for name, future in counted.items()}
    elif args.callgrind_ticks > 0:
        print("callgrind: valgrind not found, instruction counts left out (apt-get install valgrind)")

    print()
    print(f"{'host':<22}{'ticks/s':>12}{'ns/tick':>10}{'Ir/tick':>10}{'strategy':>10}{'fills':>7}   replays (s)")
    for name, label in (("accelerated", "accelerated"), ("reference", "Python reference")):
        r = rates[name]
        rate = r["ticks"] / r["elapsed"]
        ir = f"{irs[name]:,.0f}" if name in irs else "-"
        share = r["strategy_time"] / r["elapsed"] * 100
        print(
            f"{label:<22}{rate:>12,.0f}{1e9 / rate:>10,.0f}{ir:>10}{share:>9.1f}%{r['fills']:>7}   "
            f"{', '.join(f'{t:.2f}' for t in r['runs'])}"
        )
    acc_rate = acc["ticks"] / acc["elapsed"]
    ratio = acc_rate / (ref["ticks"] / ref["elapsed"])
    ir_ratio = f", {irs['reference'] / irs['accelerated']:.1f}x fewer instructions" if irs else ""
    print(f"accelerated / reference: {ratio:.1f}x the rate{ir_ratio}")
    print(
        f"callbacks alone (accelerated): on_tick {acc['on_tick'] * 1e9:.0f} ns, on_bar <= {acc['on_bar'] * 1e6:.1f} us, "
        f"on_trade <= {acc['on_trade'] * 1e6:.1f} us; {acc['ticks']:,} ticks, {acc['bars']:,} bars, "
        f"{acc['fills']} fills"
    )
    if acc["fills"] != ref["fills"]:
        print(f"error: the hosts disagree: {acc['fills']} fills accelerated, {ref['fills']} on the reference")

    flat = None
    if args.memory_ticks > 0:
        mem_args = argparse.Namespace(**{**vars(args), "ticks": args.memory_ticks, "repeat": 1})
        m = child("memory", False, mem_args)
        samples = m["samples"]
        start = samples[len(samples) // 10][1]
        peak = max(b for _, b in samples)
        end = samples[-1][1]
        growth = end - start
        per_tick = growth / (samples[-1][0] - samples[len(samples) // 10][0])
        # A tick record kept per tick would add hundreds of bytes a tick; what the run keeps by
        # design (orders, fills, log lines) is a few bytes a tick spread over the run.
        flat = per_tick < MEMORY_BYTES_PER_TICK + m["kept_per_tick"]
        print(
            f"memory: {m['ticks']:,} ticks in {m['elapsed']:.1f} s ({m['ticks'] / m['elapsed']:,.0f}/s), "
            f"{len(samples)} samples: resident {start / 2**20:.1f} MB at a tenth of the run, "
            f"{peak / 2**20:.1f} MB at most, {end / 2**20:.1f} MB at the end "
            f"({growth / 2**20:+.1f} MB, {per_tick:.2f} bytes a tick, of which the result's own series a tick "
            f"{m['kept_per_tick']:.0f}, {m['fills']} fills, {m['logs']} log lines): "
            f"{'flat' if flat else 'GROWING'}"
        )
    met_rate = acc_rate >= TARGET_RATE
    met_ratio = ratio >= TARGET_RATIO
    print(
        f"targets: accelerated >= {TARGET_RATE:,} ticks/s: {'met' if met_rate else 'NOT met'}; "
        f">= {TARGET_RATIO:.0f}x the reference: {'met' if met_ratio else 'NOT met'}"
        + ("" if flat is None else f"; memory flat: {'met' if flat else 'NOT met'}")
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
