"""Nothing is left running: whatever signal ends the sweep's driver, its worker processes end with it."""

import os
import signal
import time

import psutil
import pytest
from sweep_helpers import SLOW, journal_count, start_sweep

# How the driver itself ends: with its own exit status for the signals it handles.
ENDINGS = {"SIGHUP": 128 + signal.SIGHUP, "SIGTERM": 128 + signal.SIGTERM, "SIGINT": 130, "SIGKILL": -signal.SIGKILL}


def _running(processes):
    alive = []
    for process in processes:
        try:
            if process.is_running() and process.status() != psutil.STATUS_ZOMBIE:
                alive.append(process)
        except psutil.NoSuchProcess:
            pass
    return alive


def _wait_until_gone(processes, timeout=30):
    deadline = time.monotonic() + timeout
    while _running(processes) and time.monotonic() < deadline:
        time.sleep(0.05)
    return _running(processes)


@pytest.mark.parametrize("signame", sorted(ENDINGS))
def test_the_workers_end_with_the_driver(tick_file, tmp_path, signame):
    out = tmp_path / "sweep"
    child = start_sweep("--data", tick_file, *SLOW, "--workers", "3", "--out", out, "--no-progress")
    workers = []
    try:
        deadline = time.monotonic() + 60
        while journal_count(out / "journal.sqlite") < 1:
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "no trial finished"
            time.sleep(0.02)
        workers = psutil.Process(child.pid).children(recursive=True)
        assert len(workers) >= 3  # the pool's workers (and whatever helper processes it keeps)
        os.kill(child.pid, getattr(signal, signame))  # the driver alone, not its process group
        _, err = child.communicate(timeout=60)
        assert child.returncode == ENDINGS[signame], err
        if signame != "SIGKILL":
            assert err.strip().splitlines()[-1].endswith("run the same command to resume")
        assert _wait_until_gone(workers) == []
    finally:
        for process in _running(workers):
            process.kill()
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()


def test_a_worker_whose_driver_is_gone_before_it_starts_ends_at_once(tmp_path):
    """The parent's death may come before the worker has asked to die with it; it checks once after."""
    import subprocess
    import sys

    code = (
        "import os, sys, time\n"
        "from wq_backtest.sweep.runners import die_with_parent\n"
        "die_with_parent(int(sys.argv[1]))\n"
        "time.sleep(30)\n"
    )
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    child = subprocess.Popen([sys.executable, "-c", code, gone.stdout.strip()])
    try:
        assert child.wait(timeout=20) == 1
    finally:
        if child.poll() is None:
            child.kill()
