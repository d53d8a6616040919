"""How fast the backtester replays ticks, and how much of that time the strategy itself takes.

    PYTHONPATH=host:backtest:build-dev python bench/backtest_speed.py [--ticks 1000000] [--strategy MOD:CLASS]

Data: three days of history plus --ticks test ticks, a tick every 0.5 s in
the day sessions, the price a seeded random walk with trend spells. It is made
as columns before any clock starts; the timed part is the replay of the test
ticks (tick records, order matching, the strategy's callbacks and the host
code they call).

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
import operator
import sys
import time
from collections import deque
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
for extra in (ROOT / "host", ROOT / "backtest", ROOT / "build-dev", ROOT / "tests" / "peer"):
    if str(extra) not in sys.path:
        sys.path.append(str(extra))

from orvan_ctastrategy.qmr import BarData, Direction, Exchange, Offset, TradeData  # noqa: E402
from wq_backtest import BacktestConfig, BacktestEngine  # noqa: E402
from wq_backtest.market_data import MarketData, TickSeries  # noqa: E402
from wq_backtest.minute_bars import minute_bars  # noqa: E402

TICKS_PER_DAY = 225 * 60 * 2  # 09:00-10:15, 10:30-11:30, 13:30-15:00 at 2 ticks a second
SESSIONS_MIN = ((9 * 60, 10 * 60 + 15), (10 * 60 + 30, 11 * 60 + 30), (13 * 60 + 30, 15 * 60))
HISTORY_DAYS = 3
TARGET_RATE = 250_000
TARGET_SHARE = 0.15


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
    result = engine.run()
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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ticks", type=int, default=1_000_000)
    parser.add_argument("--strategy", default="wq_minute_ib:WQibMinute")
    parser.add_argument("--repeat", type=int, default=3, help="replays to run; the fastest counts")
    args = parser.parse_args(argv)

    strategy_class = load_strategy(args.strategy)
    t = time.perf_counter()
    data = make_ticks(args.ticks)
    print(f"data: {len(data.ticks):,} ticks ({args.ticks:,} to test) made in {time.perf_counter() - t:.1f} s")

    print(f"machine: an empty Python call takes {empty_call_ns():.0f} ns here (the rate scales with it)")
    # Other work on the machine only ever slows a run down, so the fastest of a few is the best estimate.
    runs = [run(strategy_class, data) for _ in range(max(args.repeat, 1))]
    engine, result = min(runs, key=lambda r: r[0].elapsed)
    rate = result.ticks / engine.elapsed
    print(f"strategy {args.strategy}: {result.ticks:,} ticks in {engine.elapsed:.2f} s = {rate:,.0f} ticks/s "
          f"({len(result.fills)} fills, {result.history_bars} history bars; "
          f"fastest of {len(runs)}: {', '.join(f'{r[0].elapsed:.2f}' for r in runs)} s)")

    ticks = engine.data.ticks
    bars_finished = len(minute_bars(ticks, engine.begin, engine.end)) - 1  # the last bar never completes
    tick = engine.strategy.last_tick
    bar = BarData("SIM", Exchange.LOCAL, tick.datetime, close_price=tick.last_price)
    trade = TradeData("SIM", Exchange.LOCAL, "1", "1", Direction.LONG, Offset.OPEN, tick.last_price, 1)
    per_tick, per_bar, per_trade = callback_costs(strategy_class, tick, bar, trade)
    strategy_time = result.ticks * per_tick + bars_finished * per_bar + len(result.fills) * per_trade
    share = strategy_time / engine.elapsed
    print(f"callbacks alone: on_tick {per_tick * 1e9:.0f} ns, on_bar <= {per_bar * 1e6:.1f} us, "
          f"on_trade <= {per_trade * 1e6:.1f} us")
    print(f"strategy's own time: {result.ticks:,} ticks, {bars_finished:,} bars, {len(result.fills)} fills "
          f"-> {strategy_time:.3f} s = {share * 100:.1f} % of the replay")
    ok = rate >= TARGET_RATE and share < TARGET_SHARE
    print(f"targets: >= {TARGET_RATE:,} ticks/s, strategy < {TARGET_SHARE * 100:.0f} %: {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
