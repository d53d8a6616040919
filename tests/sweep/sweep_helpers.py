"""Helpers of the sweep tests: a small tick file, the sweep command as a child process, results.csv read back."""

import csv
import os
import random
import signal
import subprocess
import sys
from datetime import datetime, timedelta
from pathlib import Path

from waiting import seconds, wait_until

HERE = Path(__file__).resolve().parent
# A grid of the real strategy slowed down a little (about half a second a trial), long enough to
# interrupt in the middle.
SLOW = ("--strategy", "sweep_strategies:SlowWQ", "--vary", "WQ1=3:6", "--vary", "WQ2=7,9")
SLOW_TRIALS = 8
# Columns that tell where and how fast a trial ran, not what it gave.
RUN_COLUMNS = ("duration_s", "worker")


def write_ticks(path, days=6, minutes=40, seed=7):
    """Ticks a second apart, 09:00 for ``minutes`` minutes on ``days`` weekdays; a seeded walk with trend spells."""
    rng = random.Random(seed)
    price = 3500
    trend = 0
    day = datetime(2024, 3, 4)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("datetime,last_price,volume,bid_price_1,ask_price_1\n")
        for _ in range(days):
            while day.weekday() >= 5:
                day += timedelta(days=1)
            volume = 0
            moment = day + timedelta(hours=9)
            for _ in range(minutes * 60):
                if rng.random() < 0.01:
                    trend = rng.choice((-1, 0, 1))
                price += rng.choice((-1, 0, 1, trend))
                volume += rng.randint(1, 5)
                f.write(f"{moment:%Y-%m-%d %H:%M:%S}.000,{price}.0,{volume},{price - 1}.0,{price + 1}.0\n")
                moment += timedelta(seconds=1)
            day += timedelta(days=1)
    return path


def child_env():
    """The environment of a child process that must find the test strategies."""
    paths = [str(HERE)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def start_sweep(*args, **kwargs):
    """wq-backtest sweep as a child process in a session of its own (so that it and its workers die together)."""
    return subprocess.Popen(
        [sys.executable, "-m", "wq_backtest", "sweep", *map(str, args)],
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        **kwargs,
    )


def read_results(path):
    with open(path, encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f))


def comparable(rows):
    """results.csv rows without the columns that depend on where and how fast they ran."""
    return [{k: v for k, v in row.items() if k not in RUN_COLUMNS} for row in rows]


def journal_count(path, table="results"):
    import sqlite3

    if not Path(path).exists():
        return 0
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
        try:
            return db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return 0


def wait_for_results(journal, at_least, child, base=60):
    """Until the journal holds ``at_least`` results (a poll: the journal is written by another process)."""

    def enough():
        assert child.poll() is None, "the sweep ended before it could be interrupted"
        return journal_count(journal) >= at_least

    wait_until(enough, "no trial finished in time", base=base)


def kill_group(child):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.communicate(timeout=seconds(30))


def sharpe_record(number, setting, value, status="ok"):
    """A journal row of a trial with ``value`` as its Sharpe ratio (failed: no figures)."""
    from wq_backtest.sweep.trial_records import TrialRecord, TrialState

    state = TrialState(status)
    return TrialRecord(
        number=number,
        key=str(setting),
        setting=setting,
        state=state,
        figures={"sharpe_ratio": value} if state is TrialState.DONE else None,
        error=None if state is TrialState.DONE else "boom",
        duration=0.1,
        worker="w",
        trades_sha256=None,
    )
