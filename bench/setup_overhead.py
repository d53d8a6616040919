"""What scripts/backtest.sh adds to a run when the venv is up to date: the script against the venv's
command, side by side, on `--version` (so that the backtest itself is not in the figure).

    .venv/bin/python bench/setup_overhead.py [--rounds N]

Prints the median wall time of each and the difference. Run it after a set-up (bash
scripts/backtest.sh once); on a stale venv the first round would include the build.
"""

import argparse
import statistics
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def _time(command) -> float:
    start = time.perf_counter()
    subprocess.run(command, cwd=ROOT, check=True, capture_output=True)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds
    script = ["bash", str(ROOT / "scripts" / "backtest.sh"), "--version"]
    direct = [str(ROOT / ".venv" / "bin" / "wq-backtest"), "--version"]
    _time(script)  # a stale venv is set up here, outside the figures
    by_script, by_venv = [], []
    for _ in range(rounds):
        by_script.append(_time(script))
        by_venv.append(_time(direct))
    a, b = statistics.median(by_script), statistics.median(by_venv)
    print(f"bash scripts/backtest.sh --version   {a:.3f} s (median of {rounds})")
    print(f".venv/bin/wq-backtest --version      {b:.3f} s")
    print(f"the script's overhead                {a - b:.3f} s")


if __name__ == "__main__":
    main()
