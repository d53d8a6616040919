"""A sweep on a Dask cluster on 127.0.0.1 beside the same sweep on local workers, at 2, 4 and 8 workers.

    .venv/bin/python bench/sweep_dask.py [--trial-seconds 0.2 | --days N] [--workers 2,4,8] [--repeat 1] [--fresh] [--grid WQ1=3:8 --grid WQ2=8:22:2]

For each worker count the benchmark starts a scheduler and that many Dask
workers (one thread each, so that a worker runs one trial at a time as a
local worker does) on 127.0.0.1, runs the whole `wq-backtest sweep` command
with --scheduler on a fresh output folder, stops the cluster, and runs the
same command on that many local workers; --repeat N does that N times,
alternating which side goes first. The commands run in this process, one
after the other; with --fresh each runs in an interpreter of its own, started
for it, as a user's command does (a sweep run in a process that has run one
before finds everything imported, Dask's distributed among them, which hides
what a user's first sweep pays). The tick file (sweep_speed's: --days, or as
many days as make one backtest last about --trial-seconds here) is read once
before, in a process of its own, so that both sides find it in the column cache. Printed per count: each command's time
(with --fresh, its interpreter's start and imports included), the time of its
trials (Sweep.run: connecting, every trial, ending the workers), trials per second over that, the mean time
of one backtest inside its worker (from the journal), and Dask's throughput as
a fraction of the local one; then the same in steady state: trials per second
from the first trial's result to the last (the journal's finish times), which
leaves out what a sweep pays once (connecting to the scheduler, starting the
workers' trial processes, sending the data, ending them), and its ratio.
Needs the `cluster` extra (dask, distributed).
"""

import argparse
import json
import os
import re
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from sweep_speed import prepare_in_child, run  # noqa: E402


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for_workers(address, count, timeout=120):
    from distributed import Client

    with Client(address, timeout=timeout) as client:
        client.wait_for_workers(count, timeout=timeout)


class Cluster:
    """A scheduler and ``workers`` one-thread workers on 127.0.0.1, each a process group of its own."""

    def __init__(self, workers):
        exe = Path(sys.executable).parent
        self.children = [self._scheduler(exe)]
        self.children.append(
            subprocess.Popen(
                [
                    str(exe / "dask"),
                    "worker",
                    self.address,
                    "--nworkers",
                    str(workers),
                    "--nthreads",
                    "1",
                    "--no-dashboard",
                    "--memory-limit",
                    "0",
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                start_new_session=True,
            )  # fmt: skip
        )
        _wait_for_workers(self.address, workers)

    def _scheduler(self, exe, attempts=5, timeout=60):
        """The scheduler on a free port, once its log says it listens there. Another process can bind
        the port between its choice and the scheduler's start; the scheduler then exits, and is
        started again on another port."""
        for _ in range(attempts):
            self.port = _free_port()
            self.address = f"tcp://127.0.0.1:{self.port}"
            log = tempfile.TemporaryFile(mode="w+")
            child = subprocess.Popen(
                [str(exe / "dask"), "scheduler", "--host", "127.0.0.1", "--port", str(self.port), "--no-dashboard"],
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )  # fmt: skip
            listening = re.compile(rf"Scheduler at:\s+tcp://127\.0\.0\.1:{self.port}\b")
            deadline = time.monotonic() + timeout
            while child.poll() is None and time.monotonic() < deadline:
                log.seek(0)
                if listening.search(log.read()):
                    return child
                time.sleep(0.1)
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        raise SystemExit(f"the Dask scheduler did not start in {attempts} attempts")

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGTERM)
        for child in reversed(self.children):
            try:
                child.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()


def steady_rate(folder):
    """Trials per second between the first and the last result of the search (the journal's finish times)."""
    db = sqlite3.connect(folder / "journal.sqlite")
    try:
        first, last, count = db.execute(
            "SELECT MIN(julianday(finished_at)), MAX(julianday(finished_at)), COUNT(*) FROM results "
            "WHERE phase = 'search'"
        ).fetchone()
    finally:
        db.close()
    return (count - 1) / ((last - first) * 86400.0)


def in_process_run(data, grid, workers, folder, scheduler=None):
    """run() of sweep_speed in this process: (command s, trials s, backtest s of each trial)."""
    return run(data, grid, workers, folder, scheduler=scheduler)


def fresh_run(data, grid, workers, folder, scheduler=None):
    """run() of sweep_speed in an interpreter started for it; (command s, trials s, backtest s of each trial),
    the command's time taken from outside (the interpreter's start and imports included)."""
    job = {"data": str(data), "grid": grid, "workers": workers, "folder": str(folder), "scheduler": scheduler}
    clock = time.perf_counter()
    child = subprocess.run(
        [sys.executable, __file__, "--child", json.dumps(job)], capture_output=True, text=True, check=True
    )
    wall = time.perf_counter() - clock
    _, trials, durations = json.loads(child.stdout.splitlines()[-1])
    return wall, trials, durations


def child(job):
    job = json.loads(job)
    print(json.dumps(run(Path(job["data"]), job["grid"], job["workers"], Path(job["folder"]), job["scheduler"])))
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--days", type=int, help="trading days of ticks (three of them history); default: --trial-seconds")
    p.add_argument(
        "--trial-seconds", type=float, default=0.2, help="without --days: days enough for one backtest to last this"
    )
    p.add_argument("--workers", default="2,4,8", help="worker counts to compare")
    p.add_argument("--repeat", type=int, default=1, help="runs of each count, alternating which side goes first")
    p.add_argument("--fresh", action="store_true", help="each command in an interpreter started for it")
    p.add_argument("--grid", action="append", default=None, metavar="NAME=SPEC", help="--vary of the sweep")
    p.add_argument("--child", help=argparse.SUPPRESS)  # one sweep command, in the interpreter started for it
    args = p.parse_args(argv)
    if args.child is not None:
        return child(args.child)
    grid = args.grid or ["WQ1=3:8", "WQ2=8:22:2"]
    counts = [int(w) for w in args.workers.split(",")]
    sweep = fresh_run if args.fresh else in_process_run
    with tempfile.TemporaryDirectory(prefix="wq-sweep-dask-bench-") as tmp:
        tmp = Path(tmp)
        data = tmp / "ticks.csv"
        days = prepare_in_child(data, args.days, args.trial_seconds)  # into the column cache, for both sides alike
        print(f"grid {' '.join(grid)} on {days} days of ticks, one thread a Dask worker")
        print(
            f"{'workers':>8} {'where':>6} {'command s':>10} {'trials s':>9} {'trials/s':>9} {'backtest s':>11} "
            f"{'dask/local':>11} {'steady/s':>9} {'dask/local':>11}"
        )
        for rep in range(args.repeat):
            for n in counts:
                folders = {where: tmp / f"{where}-{n}-{rep}" for where in ("dask", "local")}
                results = {}
                for where in ("dask", "local") if rep % 2 == 0 else ("local", "dask"):
                    if where == "local":
                        results[where] = sweep(data, grid, n, folders[where])
                        continue
                    cluster = Cluster(n)
                    try:
                        results[where] = sweep(data, grid, n, folders[where], scheduler=cluster.address)
                    finally:
                        cluster.stop()
                compare(n, results, folders)
            if rep + 1 < args.repeat:
                print()
    return 0


def compare(n, results, folders):
    """Prints one count's two lines: each side's figures, Dask's over the local ones on the second."""
    rates, steady = {}, {}
    for where in ("dask", "local"):
        wall, phase, durations = results[where]
        rates[where] = len(durations) / phase
        steady[where] = steady_rate(folders[where])
        ratio = f"{rates['dask'] / rates['local']:>10.2f}x" if where == "local" else " " * 11
        steady_ratio = f"{steady['dask'] / steady['local']:>10.2f}x" if where == "local" else ""
        print(
            f"{n:>8} {where:>6} {wall:>10.2f} {phase:>9.2f} {rates[where]:>9.2f} "
            f"{statistics.mean(durations):>11.3f} {ratio} {steady[where]:>9.2f} {steady_ratio}",
            flush=True,
        )


if __name__ == "__main__":
    sys.exit(main())
