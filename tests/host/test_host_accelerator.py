"""The compiled host against its Python reference: the same ticks, the same everything.

Each stream runs through accelerator_driver.py in two child processes, one on the compiled
host and one with WQ_RUN_PURE_PYTHON=1 on the Python reference; every bar, every window series,
every formula result, every error and the strategy's whole call log must come out equal.
A full backtest through the CLI must write the same trades.csv, summary.json and daily.csv bytes
either way, and a sweep the same trial figures, trade-list digests and best.json.
"""

import csv
import json
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest
from waiting import seconds

ROOT = Path(__file__).resolve().parents[2]
DRIVER = Path(__file__).with_name("accelerator_driver.py")
PURE_ENV = "WQ_RUN_PURE_PYTHON"


def child_env(pure):
    env = dict(os.environ)
    env.pop(PURE_ENV, None)
    if pure:
        env[PURE_ENV] = "1"
    return env


def start(args, pure, **kwargs):
    return subprocess.Popen(
        [sys.executable, *args],
        env=child_env(pure),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


def finish(process, timeout=300):
    out, err = process.communicate(timeout=seconds(timeout))
    assert process.returncode == 0, err
    return out


def test_the_accelerator_is_what_the_package_uses():
    code = (
        "from orvan_ctastrategy.qmr import _accelerator, TickData, BarData, BarGenerator, ArrayManager, EMA, CROSS\n"
        "s = _accelerator.speedups\n"
        "print(s is not None and TickData is s.TickData and BarData is s.BarData and BarGenerator is s.BarGenerator"
        " and ArrayManager is s.ArrayManager and EMA is s.EMA and CROSS is s.CROSS)"
    )
    accelerated, pure = start(["-c", code], False), start(["-c", code], True)
    assert finish(accelerated).split() == ["True"]
    assert finish(pure).split() == ["False"]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_streams_give_the_same_bars_windows_formulas_errors_and_calls(seed):
    accelerated = start([str(DRIVER), str(seed), "2500"], False)
    reference = start([str(DRIVER), str(seed), "2500"], True)
    fast, slow = json.loads(finish(accelerated)), json.loads(finish(reference))
    assert (fast.pop("host"), slow.pop("host")) == ("accelerated", "reference")

    # The streams reach every path: bars, errors of three kinds, signals and orders.
    host_events = Counter(event[0] for event in slow["host_log"])
    errors = Counter(event[1][1] for event in slow["host_log"] if event[0] == "tick" and event[1][0] == "raised")
    calls = Counter(event[0] for event in slow["strategy_log"])
    assert host_events["bar"] > 100
    assert set(errors) == {"ValueError", "TypeError", "AttributeError"}
    assert calls["send_order"] > 0 and calls["write_log"] > 0 and calls["put_event"] > 0

    for name in ("types", "host_log", "strategy_log"):
        a, b = fast[name], slow[name]
        first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), None)
        assert first is None and len(a) == len(b), (
            f"{name} differs at entry {first}:\n accelerated {a[first] if first is not None else len(a)}\n"
            f" reference   {b[first] if first is not None else len(b)}"
        )


def test_a_backtest_writes_the_same_bytes_on_either_host(tmp_path):
    # The embedded default data; both fill rules, so the trigger comparisons of each are crossed.
    runs = {}
    for fill in ("quote", "last"):
        for pure in (False, True):
            out = tmp_path / f"{fill}-{'reference' if pure else 'accelerated'}"
            runs[fill, pure] = (
                out,
                start(
                    ["-m", "wq_backtest.cli", "--fill", fill, "--out", str(out), "--no-chart", "--no-progress"],
                    pure,
                    cwd=tmp_path,
                ),
            )
    for _out, process in runs.values():
        finish(process)
    for fill in ("quote", "last"):
        fast, slow = runs[fill, False][0], runs[fill, True][0]
        trades = (slow / "trades.csv").read_bytes()
        assert trades.count(b"\n") > 10, "the run made too few trades to compare"
        assert (fast / "trades.csv").read_bytes() == trades
        assert (fast / "summary.json").read_bytes() == (slow / "summary.json").read_bytes()
        assert (fast / "daily.csv").read_bytes() == (slow / "daily.csv").read_bytes()


def test_a_sweep_gives_the_same_trials_on_either_host(tmp_path):
    # Every trial's figures and the digest of its trade list; only where and how fast it ran may differ.
    runs = {}
    for pure in (False, True):
        out = tmp_path / ("reference" if pure else "accelerated")
        runs[pure] = (
            out,
            start(
                [
                    "-m",
                    "wq_backtest",
                    "sweep",
                    "--vary",
                    "WQ1=3:5",
                    "--vary",
                    "WQ2=6,9",
                    "--workers",
                    "2",
                    "--out",
                    str(out),
                    "--no-progress",
                ],
                pure,
                cwd=tmp_path,
            ),
        )
    for _out, process in runs.values():
        finish(process)
    (fast, _), (slow, _) = runs[False], runs[True]
    tables = []
    for out in (fast, slow):
        with open(out / "results.csv", encoding="utf-8", newline="") as f:
            rows = list(csv.DictReader(f))
        tables.append([{k: v for k, v in row.items() if k not in ("duration_s", "worker")} for row in rows])
    assert len(tables[1]) == 6 and all(row["status"] == "ok" for row in tables[1])
    assert len({row["trades_sha256"] for row in tables[1]}) > 1  # the grid's trials trade differently
    assert tables[0] == tables[1]
    assert (fast / "best.json").read_bytes() == (slow / "best.json").read_bytes()
