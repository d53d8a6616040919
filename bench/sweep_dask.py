"""A sweep on a Dask cluster on 127.0.0.1 beside the same sweep on local workers, at 2, 4 and 8 workers.

    .venv/bin/python bench/sweep_dask.py [--days 8] [--workers 2,4,8] [--grid WQ1=3:8 --grid WQ2=8:22:2]

For each worker count the benchmark starts a scheduler and that many Dask
workers (one thread each, so that a worker runs one trial at a time as a
local worker does) on 127.0.0.1, runs the whole `wq-backtest sweep` command
with --scheduler on a fresh output folder, stops the cluster, and runs the
same command on that many local workers. Printed per count: each command's
time, the time of its trials, trials per second over that, the mean time of
one backtest inside its worker (from the journal), and Dask's throughput as a
fraction of the local one; then the same in steady state: trials per second
from the first trial's result to the last (the journal's finish times), which
leaves out what a sweep pays once (connecting to the scheduler, starting the
workers' trial processes, sending the data, ending them), and its ratio.
Needs the `cluster` extra (dask, distributed).
"""

import argparse
import os
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from sweep_speed import run, write_ticks  # noqa: E402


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
        self.port = _free_port()
        self.address = f"tcp://127.0.0.1:{self.port}"
        exe = Path(sys.executable).parent
        self.children = [
            subprocess.Popen(
                [str(exe / "dask"), "scheduler", "--host", "127.0.0.1", "--port", str(self.port), "--no-dashboard"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                start_new_session=True,
            )  # fmt: skip
        ]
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


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--days", type=int, default=8, help="trading days of ticks (three of them history)")
    p.add_argument("--workers", default="2,4,8", help="worker counts to compare")
    p.add_argument("--grid", action="append", default=None, metavar="NAME=SPEC", help="--vary of the sweep")
    args = p.parse_args(argv)
    grid = args.grid or ["WQ1=3:8", "WQ2=8:22:2"]
    counts = [int(w) for w in args.workers.split(",")]
    with tempfile.TemporaryDirectory(prefix="wq-sweep-dask-bench-") as tmp:
        tmp = Path(tmp)
        data = tmp / "ticks.csv"
        write_ticks(data, args.days)
        print(f"grid {' '.join(grid)} on {args.days} days of ticks, one thread a Dask worker")
        print(
            f"{'workers':>8} {'where':>6} {'command s':>10} {'trials s':>9} {'trials/s':>9} {'backtest s':>11} "
            f"{'dask/local':>11} {'steady/s':>9} {'dask/local':>11}"
        )
        for n in counts:
            cluster = Cluster(n)
            try:
                dask = run(data, grid, n, tmp / f"dask-{n}", scheduler=cluster.address)
            finally:
                cluster.stop()
            local = run(data, grid, n, tmp / f"local-{n}")
            rates, steady = {}, {}
            for where, (wall, phase, durations) in (("dask", dask), ("local", local)):
                rates[where] = len(durations) / phase
                steady[where] = steady_rate(tmp / f"{where}-{n}")
                ratio = f"{rates['dask'] / rates['local']:>10.2f}x" if where == "local" else " " * 11
                steady_ratio = f"{steady['dask'] / steady['local']:>10.2f}x" if where == "local" else ""
                print(
                    f"{n:>8} {where:>6} {wall:>10.2f} {phase:>9.2f} {rates[where]:>9.2f} "
                    f"{statistics.mean(durations):>11.3f} {ratio} {steady[where]:>9.2f} {steady_ratio}"
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
