"""The peak resident memory of one `wq-backtest` run on two million ticks, beside its columns.

    .venv/bin/python bench/run_memory.py [--rows 2000000]

Writes the ticks (bench/load_speed.py's generator: a CSV file with quotes)
into a temporary folder, loads it once so that the column cache holds it,
then runs the whole command in a fresh process per line: with every output,
without the chart (equity.png), without the interactive report, and with
neither. Printed per run: the child's peak resident set (getrusage of the
reaped child, the kernel's high-water mark), the size of the columns (five
float64/datetime64 columns, 8 bytes a tick each) and the aim of at most
twice the columns plus 150 MB.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
COLUMNS = 5  # datetime, last price, volume, bid, ask
RUNS = (
    ("every output", ()),
    ("no chart", ("--no-chart",)),
    ("no report", ("--no-report",)),
    ("neither", ("--no-chart", "--no-report")),
)


def peak_mb(argv, env):
    """Peak resident MB of the command run as a child of a fresh interpreter that runs nothing else."""
    code = (
        "import resource, subprocess, sys\n"
        "subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
    )
    done = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True, text=True, check=True)
    return int(done.stdout.split()[-1]) / 1024


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rows", type=int, default=2_000_000, help="ticks in the file")
    args = p.parse_args(argv)
    sys.path.insert(0, str(HERE))
    from load_speed import generate

    wq = str(Path(sys.executable).with_name("wq-backtest"))
    with tempfile.TemporaryDirectory(prefix="wq-run-memory-") as tmp:
        folder = Path(tmp)
        csv_path, _ = generate(folder, args.rows)
        env = dict(os.environ, WQ_BACKTEST_CACHE_DIR=str(folder / "cache"))
        columns = args.rows * COLUMNS * 8 / 1e6
        aim = 2 * columns + 150
        subprocess.run(
            [wq, "--data", str(csv_path), "--out", str(folder / "warm"), "--no-progress", "--no-chart", "--no-report"],
            env=env,
            check=True,
            stdout=subprocess.DEVNULL,
        )
        print(f"{args.rows:,} ticks, columns {columns:.0f} MB, aim: at most {aim:.0f} MB (twice the columns + 150 MB)")
        print(f"{'run':>14} {'peak MB':>8} {'aim met':>8}")
        for n, (label, extra) in enumerate(RUNS):
            out = folder / f"out-{n}"
            peak = peak_mb([wq, "--data", str(csv_path), "--out", str(out), "--no-progress", *extra], env)
            print(f"{label:>14} {peak:>8.0f} {'yes' if peak <= aim else 'no':>8}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
