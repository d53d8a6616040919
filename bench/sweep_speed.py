"""How a sweep scales over local worker processes: one grid on 1 worker and on N workers, side by side.

    .venv/bin/python bench/sweep_speed.py [--trial-seconds 0.2 | --days N] [--workers 1,8] [--repeat 1] [--grid WQ1=3:8 --grid WQ2=8:22:2]
    .venv/bin/python bench/sweep_speed.py --search tpe --trials 200 --workers 8,14 --grid WQ1=2:40 --grid WQ2=5:120

Data: a tick file written first (a seeded random walk with trend spells, a tick
a second in the day sessions, --days trading days, the first three history;
without --days, as many days as make one backtest of the strategy's default
setting last about --trial-seconds on this machine, from the median of five on
8 days), read once before the runs, by a process of its own, so that every run finds
it in the column cache and this process, like a user's command on a file read
before, never imports the file readers (pyarrow, pandas), whose pages a
forked worker would otherwise copy the page tables of. Each run is the whole `wq-backtest sweep` command in this process on a fresh
output folder. Printed per run: the command's wall time (loading and checking
the data, the trials, writing the files), the time of the trials alone
(starting the workers, running every trial, journaling each), trials per
second over that time, the mean time of one backtest inside its worker, the
overhead per trial (trial time x workers / trials - one backtest), the fixed
cost (the command's time beyond its trials), the workers busy on average
(the trials' backtest time over the trial time: what a sampler that makes
workers wait for its proposals loses shows here), and the speed-ups against
the first run: of the trials and of the whole command (with a note when the first
run's trials took much more or less than --trial-seconds). --repeat N: N rounds
of those runs, every other round in the reverse order, each round's speed-ups
against its own first count's run, and at the end the median (and range) of
the command speed-ups per count: this machine's speed swings from one minute
to the next, and a run of 1 worker lasts many times as long as one of 8, so a
single pair can be off either way. Before the runs, the
line "this machine": the largest worker count's processes each running five
backtests at once (forked from a process that loaded the data, as the workers
are), their backtests a second against one process's alone: what the machine's
cores give together, the most the trials could speed up. --search, --trials and
--batch pass on to the sweep. At the end: the peak
resident memory of this process (the driver, which loaded the data) and of
the largest worker process (the sampler's peak Rss, below); forked workers share the driver's columns, so a
worker's figure counts pages that are shared, not copied. So, for each run,
a sampling process (started before the sweep, so that the driver stays a
process of one thread and forks its workers) also reads every worker's
/proc/PID/smaps_rollup every 50 ms and prints the largest worker's peak
private memory (Private_Clean + Private_Dirty: what that worker alone holds)
and proportional set size (Pss: its own pages plus its share of the shared ones).
"""

import argparse
import io
import os
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path

from wq_backtest.cli import parse_args
from wq_backtest.cli.sweep import make_sweep
from wq_backtest.sweep.space import build_space, grid_size

SESSIONS = (((9, 0), (11, 30)), ((13, 30), (15, 0)))
CALIBRATION_DAYS = 8


def write_ticks(path, days, seed=11):
    rng = random.Random(seed)
    price, trend = 3500, 0
    day = datetime(2024, 1, 8)
    with open(path, "w", encoding="utf-8") as f:
        f.write("datetime,last_price,volume,bid_price_1,ask_price_1\n")
        for _ in range(days):
            while day.weekday() >= 5:
                day += timedelta(days=1)
            volume = 0
            for (h0, m0), (h1, m1) in SESSIONS:
                moment = day.replace(hour=h0, minute=m0)
                end = day.replace(hour=h1, minute=m1)
                while moment < end:
                    if rng.random() < 0.004:
                        trend = rng.choice((-1, 0, 1))
                    price += rng.choice((-1, 0, 0, 1, trend))
                    volume += rng.randint(1, 5)
                    f.write(f"{moment:%Y-%m-%d %H:%M:%S}.000,{price}.0,{volume},{price - 1}.0,{price + 1}.0\n")
                    moment += timedelta(seconds=1)
            day += timedelta(days=1)


def _rollup(pid):
    """{Pss, Private} of a process in kB, from /proc/PID/smaps_rollup (None once it is gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
            fields = dict(line.split(":", 1) for line in f.read().splitlines()[1:] if ":" in line)  # after the range
    except OSError:
        return None
    kb = {k.strip(): int(v.split()[0]) for k, v in fields.items() if v.strip().endswith("kB")}
    private = kb.get("Private_Clean", 0) + kb.get("Private_Dirty", 0)
    return {"Pss": kb.get("Pss", 0), "Private": private, "Rss": kb.get("Rss", 0)}


def sample(parent):
    """Until stdin closes: the peak Pss and private memory of each child of ``parent``; prints them as JSON."""
    import json
    import select

    peaks = {}
    while not select.select([sys.stdin], [], [], 0.05)[0]:
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat", encoding="ascii") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if ppid != parent or int(name) == os.getpid():  # the sampler is a child of the driver too
                continue
            now = _rollup(name)
            if now is not None:
                old = peaks.setdefault(name, {"Pss": 0, "Private": 0, "Rss": 0})
                for k, v in now.items():
                    old[k] = max(old[k], v)
    print(json.dumps(peaks))
    return 0


def start_sampler():
    return subprocess.Popen(
        [sys.executable, __file__, "--sample", str(os.getpid())],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )


def stop_sampler(child):
    """(peak private MB, peak Pss MB, peak resident MB) of the largest worker the sampler saw."""
    import json

    out, _ = child.communicate("", timeout=30)
    peaks = json.loads(out or "{}").values()
    return tuple(max((p[k] for p in peaks), default=0) / 1024 for k in ("Private", "Pss", "Rss"))


def _backtests(data, count):
    """Seconds of each of ``count`` backtests of the strategy's default setting on ``data``."""
    from wq_backtest.results.record import run_backtest
    from wq_backtest.run.config import BacktestConfig
    from wq_backtest.run.strategy_loader import load_strategy_class

    strategy, config, spent = load_strategy_class(), BacktestConfig(), []
    for _ in range(count):
        clock = time.perf_counter()
        run_backtest(strategy, {}, data, config)
        spent.append(time.perf_counter() - clock)
    return spent


def _at_once(data, count, runs=5):
    """Backtests a second of ``count`` forked processes running ``runs`` backtests each at the same
    time (each process's runs over its own time, summed: what a pool that hands the next trial to
    whichever process is free gets)."""
    from wq_backtest.sweep.lifetime import keep_freed_memory

    children = []
    for _ in range(count):
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:  # a child that fails says nothing (the parent then stops) and never goes on as the parent
                os.close(reader)
                keep_freed_memory()  # as a sweep's worker does
                os.write(writer, repr(sum(_backtests(data, runs))).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(writer)
        children.append((pid, reader))
    rate = 0.0
    for pid, reader in children:
        with os.fdopen(reader, "rb") as f:
            rate += runs / float(f.read())
        os.waitpid(pid, 0)
    return rate


def prepare(path, days, seconds, most):
    """Writes the tick file and reads it once into the column cache: in a process of its own, so that
    the benchmark's process, like a user's command on a file read before, never imports the readers.
    ``days`` None: as many days as make one backtest last about ``seconds`` here. Prints what this
    machine allows ``most`` processes at once, and the days on its last line."""
    from wq_backtest.data.column_cache import wait_for_writes
    from wq_backtest.data.loader import load_market_data

    if days is None:
        write_ticks(path, CALIBRATION_DAYS)
        one = statistics.median(_backtests(load_market_data(path), 5))
        days = max(4, round(CALIBRATION_DAYS * seconds / one))
        print(f"one backtest of {CALIBRATION_DAYS} days took {one:.3f} s here: {days} days for about {seconds} s")
    write_ticks(path, days)
    data = load_market_data(path)
    wait_for_writes()
    if most > 1:
        alone, together = _at_once(data, 1), _at_once(data, most)
        print(
            f"this machine: {most} backtests at once run {together / alone:.2f} times as many a second as one "
            f"alone ({together:.1f} against {alone:.1f}), the most the trials of a sweep could gain"
        )
    print(days)
    return 0


def prepare_in_child(data, days, seconds, most=1):
    """prepare() in a process of its own; its lines printed here; the days of the file it wrote."""
    where = ["--days", str(days)] if days is not None else ["--trial-seconds", str(seconds)]
    argv = [sys.executable, __file__, "--prepare", str(data), *where, "--most", str(most)]
    lines = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines()
    for line in lines[:-1]:
        print(line)
    return int(lines[-1])


def run(data, grid, workers, folder, scheduler=None, extra=()):
    """(command s, trials s, each trial's backtest s) of one whole sweep command; ``scheduler``: on that cluster;
    ``extra``: more options of the sweep."""
    where = ["--scheduler", scheduler] if scheduler else ["--workers", str(workers)]
    argv = ["sweep", "--data", str(data), *where, "--out", str(folder), "--no-progress", *extra]
    for spec in grid:
        argv += ["--vary", spec]
    out, err = io.StringIO(), io.StringIO()
    clock = time.perf_counter()
    sweep = make_sweep(parse_args(argv), out, err)
    try:
        started = time.perf_counter()
        ranked, holdout = sweep.run()
        trials = time.perf_counter() - started
        sweep.write(ranked, holdout)
    finally:
        sweep.journal.close()
    wall = time.perf_counter() - clock
    db = sqlite3.connect(folder / "journal.sqlite")
    durations = [d for (d,) in db.execute("SELECT duration FROM results WHERE phase = 'search'")]
    db.close()
    return wall, trials, durations


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--days", type=int, help="trading days of ticks (three of them history); default: --trial-seconds")
    p.add_argument(
        "--trial-seconds", type=float, default=0.2, help="without --days: days enough for one backtest to last this"
    )
    p.add_argument("--workers", default="1,8", help="worker counts to compare, the first the baseline")
    p.add_argument("--grid", action="append", default=None, metavar="NAME=SPEC", help="--vary of the sweep")
    p.add_argument("--repeat", type=int, default=1, help="rounds of runs, every other one in the reverse order")
    p.add_argument("--search", default="grid", help="the sweep's --search (grid, random, tpe, cmaes, nsga2)")
    p.add_argument("--trials", type=int, help="the sweep's --trials, for a sampler")
    p.add_argument("--batch", type=int, help="the sweep's --batch, for a sampler")
    p.add_argument("--sample", type=int, help=argparse.SUPPRESS)  # the sampling process's own mode
    p.add_argument("--prepare", help=argparse.SUPPRESS)  # the data-writing process's own mode
    # the data-writing process's processes at once, for the machine's line
    p.add_argument("--most", type=int, default=1, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.sample is not None:
        return sample(args.sample)
    if args.prepare is not None:
        return prepare(args.prepare, args.days, args.trial_seconds, args.most)
    if args.repeat < 1:
        p.error("--repeat: at least 1 round")
    grid = args.grid or ["WQ1=3:8", "WQ2=8:22:2"]
    counts = [int(w) for w in args.workers.split(",")]
    extra = ["--search", args.search]
    for option in ("trials", "batch"):
        if getattr(args, option) is not None:
            extra += [f"--{option}", str(getattr(args, option))]

    from wq_backtest.run.strategy_loader import load_strategy_class

    trials = grid_size(build_space(grid, load_strategy_class(), {}))
    if args.search != "grid":
        trials = min(trials, args.trials or 50)
    with tempfile.TemporaryDirectory(prefix="wq-sweep-bench-") as tmp:
        tmp = Path(tmp)
        data = tmp / "ticks.csv"
        # Read once into the column cache, so that no run pays for parsing the file (the first run
        # would, and the later ones would look faster beside it than they are).
        days = prepare_in_child(data, args.days, args.trial_seconds, max(counts))
        with open(data, encoding="utf-8") as f:
            ticks = sum(1 for _ in f) - 1
        search = "grid" if args.search == "grid" else " ".join(extra)
        print(f"{search} {' '.join(grid)}: {trials} trials on {ticks:,} ticks ({days} days, 3 of them history)")
        print(
            f"{'workers':>8} {'command s':>10} {'trials s':>9} {'trials/s':>9} {'backtest s':>11} "
            f"{'overhead s':>11} {'fixed s':>8} {'busy':>11} {'speed-up':>9} {'command speed-up':>17} "
            f"{'worker private MB':>18} {'worker Pss MB':>14}"
        )
        largest = 0.0
        speedups: dict[int, list[float]] = {n: [] for n in counts[1:]}
        for rep in range(args.repeat):
            if rep:
                print()
            # Every other round runs the counts in the reverse order, so that a machine whose speed
            # drifts favours neither side; each round's speed-ups are against its own baseline run.
            order = counts if rep % 2 == 0 else counts[::-1]
            rows = {}
            for n in order:
                sampler = start_sampler()
                try:
                    rows[n] = run(data, grid, n, tmp / f"out-{n}-{rep}", extra=extra)
                finally:
                    private, pss, resident = stop_sampler(sampler)
                    largest = max(largest, resident)
                rows[n] += (private, pss)
            base_wall, base_phase, base_durations, _, _ = rows[counts[0]]
            base_rate = len(base_durations) / base_phase
            for n in counts:
                wall, phase, durations, private, pss = rows[n]
                busy = sum(durations) / phase
                rate = len(durations) / phase
                one = statistics.mean(durations)
                overhead = phase * min(n, trials) / len(durations) - one
                if n != counts[0]:
                    speedups[n].append(base_wall / wall)
                print(
                    f"{n:>8} {wall:>10.2f} {phase:>9.2f} {rate:>9.2f} {one:>11.3f} {overhead:>11.3f} "
                    f"{wall - phase:>8.2f} {busy:>5.1f} ({busy / n:>3.0%}) "
                    f"{rate / base_rate:>8.2f}x {base_wall / wall:>16.2f}x {private:>18.0f} {pss:>14.0f}"
                )
                if n == counts[0] and args.days is None and not 0.7 <= one / args.trial_seconds <= 1.4:
                    # The days come from five backtests at one moment (and are at least four), and the
                    # machine's speed swings from one minute to the next.
                    print(
                        f"note: this run's trials took {one:.3f} s on average, not about {args.trial_seconds} s: "
                        f"the speed-ups are those of trials of {one:.3f} s"
                    )
        if args.repeat > 1:
            print()
            for n, figures in speedups.items():
                print(
                    f"command speed-up on {n} workers over {args.repeat} rounds: median "
                    f"{statistics.median(figures):.2f}x ({min(figures):.2f}x-{max(figures):.2f}x)"
                )
    driver = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory: driver {driver:.0f} MB, largest worker {largest:.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
