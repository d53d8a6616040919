"""What a sweep costs beyond its trials, part by part: the command's setup, its trial phase and its writing.

    .venv/bin/python bench/sweep_fixed_cost.py [--days 7] [--workers 8] [--runs 5] [--grid WQ1=3:8 --grid WQ2=8:22:2]

The tick file is sweep_speed's (--days trading days, three of them history), read once before
into the column cache by a process of its own. Then --runs whole `wq-backtest sweep` commands run
in this process one after the other, each on a fresh output folder, and each is timed in three
parts: `make_sweep` (parsing the options, loading and checking the data, the output folder and
the journal claimed, the chart helper started), `Sweep.run` (the workers started, every trial
run and journaled, the workers told to stop) and `Sweep.write` (results.csv, the report, the
heatmap, the pages, the folder's record). Printed: the median and the range of each part. To
compare two versions side by side, run this once with each first on PYTHONPATH, alternately.
"""

import argparse
import io
import statistics
import sys
import tempfile
import time
from pathlib import Path

from wq_backtest.cli import parse_args
from wq_backtest.cli.sweep import make_sweep

sys.path.insert(0, str(Path(__file__).resolve().parent))
from sweep_speed import prepare_in_child  # noqa: E402


def timed_sweep(data, grid, workers, folder):
    """(make s, run s, write s) of one whole sweep command."""
    argv = ["sweep", "--data", str(data), "--workers", str(workers), "--out", str(folder), "--no-progress"]
    for spec in grid:
        argv += ["--vary", spec]
    clock = time.perf_counter()
    sweep = make_sweep(parse_args(argv), io.StringIO(), io.StringIO())
    made = time.perf_counter()
    try:
        ranked, holdout = sweep.run()
        ran = time.perf_counter()
        sweep.write(ranked, holdout)
        wrote = time.perf_counter()
    finally:
        sweep.journal.close()
    return made - clock, ran - made, wrote - ran


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--days", type=int, default=7, help="trading days of ticks (three of them history)")
    p.add_argument("--workers", type=int, default=8, help="local worker processes")
    p.add_argument("--runs", type=int, default=5, help="sweep commands, one after the other")
    p.add_argument("--grid", action="append", default=None, metavar="NAME=SPEC", help="--vary of the sweep")
    args = p.parse_args(argv)
    grid = args.grid or ["WQ1=3:8", "WQ2=8:22:2"]
    with tempfile.TemporaryDirectory(prefix="wq-sweep-fixed-bench-") as tmp:
        tmp = Path(tmp)
        data = tmp / "ticks.csv"
        prepare_in_child(data, args.days, None)
        parts = [timed_sweep(data, grid, args.workers, tmp / f"out-{i}") for i in range(args.runs)]
    print(f"{args.runs} sweeps of {' '.join(grid)} on {args.days} days, {args.workers} workers")
    for name, values in zip(("make", "trial phase", "write"), zip(*parts)):
        print(f"{name:>12} s  median {statistics.median(values):.3f}  [{min(values):.3f}-{max(values):.3f}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
