"""Nothing is left running: whatever signal ends the sweep's driver, its worker processes end with it."""

import os
import signal

import psutil
import pytest
from sweep_helpers import SLOW, journal_count, start_sweep
from waiting import seconds, wait_until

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


def _alive(pid):
    try:
        return _running([psutil.Process(pid)]) != []
    except psutil.NoSuchProcess:
        return False


@pytest.mark.parametrize("signame", sorted(ENDINGS))
def test_the_workers_end_with_the_driver(tick_file, tmp_path, signame):
    out = tmp_path / "sweep"
    child = start_sweep("--data", tick_file, *SLOW, "--workers", "3", "--out", out, "--no-progress")
    workers = []
    try:

        def one_finished():
            assert child.poll() is None, child.communicate()
            return journal_count(out / "journal.sqlite") >= 1

        wait_until(one_finished, "no trial finished", base=60)
        workers = psutil.Process(child.pid).children(recursive=True)
        assert len(workers) >= 3  # the pool's workers (and whatever helper processes it keeps)
        os.kill(child.pid, getattr(signal, signame))  # the driver alone, not its process group
        _, err = child.communicate(timeout=seconds(60))
        assert child.returncode == ENDINGS[signame], err
        if signame != "SIGKILL":
            assert err.strip().splitlines()[-1].endswith("run the same command to resume")
        wait_until(lambda: not _running(workers), "the workers outlived their driver")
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
        "from wq_backtest.sweep.lifetime import die_with_parent\n"
        "die_with_parent(int(sys.argv[1]))\n"
        "time.sleep(30)\n"
    )
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    child = subprocess.Popen([sys.executable, "-c", code, gone.stdout.strip()])
    try:
        assert child.wait(timeout=seconds(20)) == 1
    finally:
        if child.poll() is None:
            child.kill()


def test_workers_are_forked_after_a_first_read_of_a_file_the_cache_keeps(tmp_path):
    """A file read for the first time leaves its cache copy to a thread; the workers are forked once
    the copy is in place (and share the driver's columns), not each spawned to load the file again."""
    import subprocess
    import sys

    from sweep_helpers import write_ticks

    ticks = write_ticks(tmp_path / "ticks.csv", minutes=300)  # about 5 MB: kept in the cache
    script = (
        "import pathlib, sys\n"
        "from wq_backtest import load_market_data\n"
        "from wq_backtest.sweep.local_pool import LocalRunner\n"
        "data = load_market_data(sys.argv[1], cache_dir=sys.argv[2])\n"
        "runner = LocalRunner(None, data, sys.argv[1], 2, load_market_data)\n"
        "print(runner.start_method, len(list(pathlib.Path(sys.argv[2]).glob('*/*/meta.json'))))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, ticks, tmp_path / "cache"], capture_output=True, text=True, timeout=seconds(120)
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["fork", "1"]


POOL_INTERRUPTED = """
import signal, sys, threading, time
from concurrent.futures import process as futures_process
from wq_backtest import load_market_data
from wq_backtest.sweep import local_pool as runners
from wq_backtest.sweep.trial_records import Phase
from wq_backtest.sweep.trial import Task

# The pool's manager thread made slow to end, as it is on a busy machine.
ending = futures_process._ExecutorManagerThread.join_executor_internals
def slow_ending(self):
    time.sleep(0.5)
    ending(self)
futures_process._ExecutorManagerThread.join_executor_internals = slow_ending

def trial_of_30_seconds(task):
    time.sleep(30)
runners._run_local = trial_of_30_seconds

class Interrupted(Exception):
    pass
def interrupt(signum, frame):
    raise Interrupted

data = load_market_data(sys.argv[1])
runner = runners.LocalRunner(None, data, sys.argv[1], 2, load_market_data)
signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 1.0)
try:
    runner.run([Task(n, f"k{n}", {}, Phase.SEARCH) for n in range(4)], lambda outcome: ())
except Interrupted:
    runner.close(kill=True)
print(sorted(t.name for t in threading.enumerate() if t is not threading.main_thread()))
"""


def test_an_interrupted_pool_has_no_thread_left_when_its_close_returns(tmp_path):
    """The driver exits right after the sweep's last line; a pool thread still ending then races the
    interpreter's exit for the pool's wake-up pipe, and lost it with an EBADF traceback on stderr."""
    import subprocess
    import sys

    from sweep_helpers import write_ticks

    ticks = write_ticks(tmp_path / "ticks.csv")
    done = subprocess.run(
        [sys.executable, "-c", POOL_INTERRUPTED, ticks], capture_output=True, text=True, timeout=seconds(120)
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
    assert done.stderr == ""


@pytest.mark.parametrize("workers", ["1", "2"])
def test_a_thread_the_strategy_leaves_behind_keeps_nothing_waiting(tick_file, tmp_path, workers):
    """A strategy that starts a thread and never ends it: the sweep finishes (and a rerun served from the
    journal, which runs the best trials again for their pages), and no process that ran it is left."""
    import subprocess
    import sys

    from sweep_helpers import child_env, read_results

    pids = tmp_path / "pids"
    out = tmp_path / "out"
    env = dict(child_env(), WQ_TEST_PIDS=str(pids), WQ_BACKTEST_CACHE_DIR=str(tmp_path / "cache"))
    args = ["--data", tick_file, "--strategy", "sweep_strategies:LeavingAThread", "--vary", "WQ1=3:5"]
    args += ["--vary", "WQ2=8", "--workers", workers, "--no-progress", "--out", out]
    for run in ("first", "rerun"):
        child = subprocess.Popen(
            [sys.executable, "-m", "wq_backtest", "sweep", *map(str, args)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        try:
            printed, err = child.communicate(timeout=240)
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.communicate()
        assert child.returncode == 0, (run, err)
        assert ("3 run now" if run == "first" else "0 run now, 3 from the journal") in printed
        ran = {int(p) for p in pids.read_text().split()}
        assert ran and [p for p in ran if _alive(p)] == [], run  # none of them waits for the thread
    assert [r["status"] for r in read_results(out / "results.csv")] == ["ok"] * 3


def test_a_trial_process_beside_a_cluster_worker_ends_with_its_pipe_whatever_thread_was_left(
    tick_file, tmp_path, monkeypatch
):
    """The trial process a cluster worker runs trials in ends as soon as the worker closes its pipe,
    though the strategy left a thread behind in it."""
    from wq_backtest import BacktestConfig, load_market_data
    from wq_backtest.sweep.dask_runner import packed
    from wq_backtest.sweep.dask_worker import TrialProcess
    from wq_backtest.sweep.trial import Task, TrialPlan
    from wq_backtest.sweep.trial_records import Phase

    pids = tmp_path / "pids"
    monkeypatch.setenv("WQ_TEST_PIDS", str(pids))
    data = load_market_data(tick_file, use_cache=False)
    plan = TrialPlan("sweep_strategies:LeavingAThread", BacktestConfig())
    task = Task(0, '{"WQ1":3}', {"WQ1": 3}, Phase.SEARCH)
    trial = TrialProcess()
    try:
        outcome = trial.run(packed(plan), packed(data), packed(task), "test-worker")
        assert outcome.done, outcome.error
        assert pids.read_text().split() == [str(trial.process.pid)]  # the trial ran there, and left its thread
        for fd in (trial.sender, trial.receiver):  # what the worker does as it ends it
            os.close(fd)
        assert trial.process.wait(timeout=120) == 0
    finally:
        if trial.process.poll() is None:
            trial.process.kill()
            trial.process.wait()
