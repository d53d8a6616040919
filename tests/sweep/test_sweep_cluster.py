"""A sweep on a real Dask cluster (a scheduler and two workers on 127.0.0.1, started here) gives the
results of a local sweep, also when one worker is killed in the middle of it."""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from sweep_helpers import SLOW, child_env, comparable, journal_count, read_results, start_sweep
from sweep_helpers import SLOW_TRIALS as TOTAL
from waiting import seconds, wait_until

pytest.importorskip("distributed", reason="the cluster extra (dask, distributed) is a test requirement")

DASK = Path(sys.executable).with_name("dask")
TRIAL_PROCESS = "wq_backtest.sweep.trial_process"

# Imported by every Python process of the cluster (its folder is first on their path): while the
# file the environment names exists, trial processes take 3 s to start.
SLOW_TRIAL_PROCESS_START = """import os, sys, time
if "wq_backtest.sweep.trial_process" in sys.orig_argv and os.path.exists(os.environ["WQ_TEST_SLOW_START"]):
    time.sleep(3)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait(timeout=seconds(30))


class Cluster:
    """A scheduler and two workers, each a process in a session of its own. What a process prints is
    read from its pipe, without a thread: by the test until the line it waits for, then by a `cat`
    of its own that copies the rest into the process's log file. (The test's process stays one
    thread, as a user's program is when it forks its sweep's workers.)"""

    def __init__(self, log_dir):
        self.log_dir = log_dir
        self.processes = {}
        self.pipes = {}  # name -> the read end of its output, until a cat takes it
        self.copiers = []
        self.address = None
        self.env = child_env()
        # The folder with the slow start, and the file that turns it on (absent: off).
        slow = log_dir / "slow_start"
        slow.mkdir()
        (slow / "sitecustomize.py").write_text(SLOW_TRIAL_PROCESS_START, encoding="utf-8")
        self.slow_start = log_dir / "slow_start_on"
        self.env["PYTHONPATH"] = os.pathsep.join([str(slow), self.env["PYTHONPATH"]])
        self.env["WQ_TEST_SLOW_START"] = str(self.slow_start)

    def log(self, name):
        return self.log_dir / f"{name}.log"

    def tail(self, name):
        return self.log(name).read_text(encoding="utf-8", errors="replace")[-2000:]

    def start(self, name, *args):
        self.log(name).write_bytes(b"")
        read, write = os.pipe()
        try:
            self.processes[name] = subprocess.Popen(
                [str(DASK), *args],
                env=self.env,
                stdout=write,
                stderr=subprocess.STDOUT,
                start_new_session=True,
                cwd=self.log_dir,
            )
        finally:
            os.close(write)
        self.pipes[name] = read

    def wait_for_line(self, name, pattern, base=60):
        """Reads what ``name`` prints until a line matches ``pattern`` (returns the match) or its
        output ends (returns None)."""
        fd = self.pipes.pop(name)
        deadline = time.monotonic() + seconds(base)
        pending = b""
        with open(self.log(name), "ab") as log:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    os.close(fd)
                    raise AssertionError(f"{name} printed no line like {pattern.pattern!r} in time: {self.tail(name)}")
                if not select.select([fd], [], [], left)[0]:
                    continue
                chunk = os.read(fd, 65536)
                if not chunk:
                    os.close(fd)
                    return None
                log.write(chunk)
                log.flush()
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    found = pattern.search(line.decode("utf-8", "replace"))
                    if found:
                        self.copiers.append(subprocess.Popen(["cat"], stdin=fd, stdout=log))
                        os.close(fd)
                        return found

    def up(self):
        self.start_scheduler()
        for name in ("w1", "w2"):
            self.start_worker(name)
        for name in ("w1", "w2"):
            self.wait_for_worker(name)

    def start_worker(self, name):
        self.start(
            name, "worker", self.address, "--host", "127.0.0.1", "--name", name,
            "--nthreads", "1", "--no-nanny", "--no-dashboard",
        )  # fmt: skip

    def wait_for_worker(self, name):
        """Until the worker says the scheduler took it in (it fails the test if the worker ends first)."""
        registered = self.wait_for_line(name, re.compile(r"Registered to:\s+tcp://"))
        assert registered, f"{name} ended: {self.tail(name)}"

    def replace_dead_workers(self):
        """A worker a test killed is started again, so that every test finds two."""
        dead = [name for name in ("w1", "w2") if self.processes[name].poll() is not None]
        for name in dead:
            stop(self.processes[name])
            self.start_worker(name)
        for name in dead:
            self.wait_for_worker(name)

    def start_scheduler(self, attempts=5):
        """Starts the scheduler on a free port and waits until it says it listens there. The port is
        free when picked, but another process (a worker of another test's cluster) can bind it before
        the scheduler does; the scheduler then exits, and it is started again on another port. (A
        connection to the port proves nothing: it could reach that other process.)"""
        for _ in range(attempts):
            port = free_port()
            self.start("scheduler", "scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard")
            if self.wait_for_line("scheduler", re.compile(rf"Scheduler at:\s+tcp://127\.0\.0\.1:{port}\b")):
                self.address = f"tcp://127.0.0.1:{port}"
                return
            stop(self.processes["scheduler"])
        raise AssertionError(f"the Dask scheduler did not start in {attempts} attempts: {self.tail('scheduler')}")

    def trial_processes_started(self):
        """The process ids of every trial process the workers say they started (dask_worker keeps
        the record; asked through the scheduler)."""
        from distributed import Client
        from wq_backtest.sweep import dask_worker

        # A client for this question only: its thread ends with it.
        with Client(self.address, timeout=seconds(30), set_as_default=False) as client:
            started = client.run(dask_worker.started_trial_processes)
        return {pid for pids in started.values() for pid in pids}

    def down(self):
        for name in ("w1", "w2", "scheduler"):
            if name in self.processes:
                stop(self.processes[name])
        for fd in self.pipes.values():
            os.close(fd)
        for copier in self.copiers:  # each ends when the last holder of its pipe has
            try:
                copier.wait(timeout=seconds(30))
            except subprocess.TimeoutExpired:
                copier.kill()
                copier.wait()


def running_trial_processes(pids):
    """Those of ``pids`` that are still trial processes that have not ended."""
    import psutil

    running = set()
    for pid in pids:
        try:
            process = psutil.Process(pid)
            if process.status() != psutil.STATUS_ZOMBIE and TRIAL_PROCESS in process.cmdline():
                running.add(pid)
        except psutil.Error:  # ended
            pass
    return running


def wait_until_ended(pids, what):
    wait_until(lambda: not running_trial_processes(pids), f"{what}: {sorted(running_trial_processes(pids))}")


@pytest.fixture(scope="module")
def module_cluster(tmp_path_factory):
    """One scheduler and two workers for the tests of this module (in each pytest process)."""
    c = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        c.up()
        yield c
    finally:
        c.down()


@pytest.fixture
def cluster(module_cluster):
    """The module's cluster with both workers running and no trial process of an earlier test's
    sweep left (they end as their pipes close, a moment after that sweep returned)."""
    module_cluster.replace_dead_workers()
    wait_until_ended(module_cluster.trial_processes_started(), "trial processes of an earlier sweep still running")
    return module_cluster


def test_workers_that_cannot_import_the_strategy_stop_the_sweep_without_journaling_failures(
    cluster, tick_file, tmp_path
):
    """A strategy the driver finds but the workers do not is a broken cluster, not a failed setting."""
    private = tmp_path / "driver_only"
    private.mkdir()
    (private / "driver_only_strategy.py").write_text(
        "from wq_minute_ib import WQibMinute\n\n\nclass DriverOnly(WQibMinute):\n    pass\n", encoding="utf-8"
    )
    out = tmp_path / "out"
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(private), env["PYTHONPATH"]])
    child = subprocess.run(
        [
            sys.executable,
            "-m",
            "wq_backtest",
            "sweep",
            "--data",
            str(tick_file),
            "--strategy",
            "driver_only_strategy:DriverOnly",
            "--vary",
            "WQ1=3,4",
            "--scheduler",
            cluster.address,
            "--out",
            str(out),
            "--no-progress",
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=seconds(120),
    )
    assert child.returncode == 2, child.stderr
    assert "cannot import 'driver_only_strategy'" in child.stderr
    assert child.stderr.count("\n") == 1
    assert journal_count(out / "journal.sqlite") == 0


def test_a_walk_forward_on_the_cluster_chooses_and_trades_as_a_local_one(cluster, tmp_path):
    """Each window's plan reaches the workers (scattered again per window): the same windows as locally."""
    from sweep_helpers import write_ticks
    from wq_backtest.cli import main as cli_main

    ticks = write_ticks(tmp_path / "ticks14.csv", days=14)
    common = ["--data", str(ticks), "--vary", "WQ1=3:5", "--vary", "WQ2=6,9", "--train", "4", "--test", "3"]
    local, remote = tmp_path / "local", tmp_path / "remote"
    assert cli_main(["walkforward", *common, "--workers", "2", "--out", str(local), "--no-progress"]) == 0
    assert (
        cli_main(["walkforward", *common, "--scheduler", cluster.address, "--out", str(remote), "--no-progress"]) == 0
    )
    assert read_results(remote / "windows.csv") == read_results(local / "windows.csv")
    assert (remote / "daily.csv").read_text(encoding="utf-8") == (local / "daily.csv").read_text(encoding="utf-8")


def test_trials_run_beside_the_workers_and_nothing_is_left_running_after_the_sweep(cluster, tick_file, tmp_path):
    """Each worker runs its trials in a process of its own (away from the worker's threads), with one
    BLAS thread (not one spinning per core as numpy loads), ended with the sweep; a TPE search there
    tries the settings a local one tries, in the same order."""
    import psutil

    workers = [psutil.Process(cluster.processes[name].pid) for name in ("w1", "w2")]
    before = cluster.trial_processes_started()
    seen: dict[int, str | None] = {}  # trial process -> its OPENBLAS_NUM_THREADS
    common = ("--data", tick_file, "--vary", "WQ1=3:8", "--vary", "WQ2=8:16:2", "--search", "tpe", "--trials", "8")
    common += ("--batch", "3", "--no-progress", "--reports", "0")
    child = start_sweep(*common, "--scheduler", cluster.address, "--out", tmp_path / "remote")
    try:
        while child.poll() is None:  # until the sweep ends (pytest-timeout is the backstop)
            for w in workers:
                for c in w.children():
                    try:
                        if c.pid not in seen and TRIAL_PROCESS in c.cmdline():
                            seen[c.pid] = c.environ().get("OPENBLAS_NUM_THREADS")
                    except psutil.NoSuchProcess:
                        pass
            time.sleep(0.01)
        printed, err = child.communicate(timeout=seconds(120))
    finally:
        stop(child)
    assert child.returncode == 0, err
    assert seen, "no trial process beside the workers"
    assert set(seen.values()) == {"1"}
    started = cluster.trial_processes_started() - before
    assert set(seen) <= started, "the workers do not report every trial process they started"
    wait_until_ended(started, "trial processes left beside the workers after the sweep")
    local = start_sweep(*common, "--workers", "2", "--out", tmp_path / "local")
    try:
        _, err = local.communicate(timeout=seconds(120))
    finally:
        stop(local)
    assert local.returncode == 0, err
    remote = sorted(comparable(read_results(tmp_path / "remote" / "results.csv")), key=lambda r: int(r["trial"]))
    assert len(remote) == 8
    assert remote == sorted(comparable(read_results(tmp_path / "local" / "results.csv")), key=lambda r: int(r["trial"]))


def _samplers_running(address):
    """{worker name: whether its stack sampler runs}."""
    from distributed import Client

    def running(dask_worker):
        return (dask_worker.name, dask_worker.periodic_callbacks["profile"].is_running())

    with Client(address, timeout=seconds(30), set_as_default=False) as client:
        return dict(client.run(running).values())


@pytest.mark.parametrize("ending", ["refused", "runner never run"])
def test_trial_processes_started_while_the_data_loads_end_when_the_sweep_goes_no_further(cluster, ending):
    """The connection made while the driver loads its data has the workers start their trial processes
    (and pause their stack samplers) at once; a sweep that ends before its first trial (refused, or
    with nothing left to run) ends them and gives the workers their samplers back."""
    from wq_backtest.sweep import dask_runner as runners

    before = cluster.trial_processes_started()
    assert _samplers_running(cluster.address) == {"w1": True, "w2": True}

    def one_running_beside_each_worker():
        started = cluster.trial_processes_started() - before
        return started if len(running_trial_processes(started)) == 2 else None

    runners.warm_dask(cluster.address)
    try:
        started = wait_until(one_running_beside_each_worker, "no trial process started beside each worker")
        assert len(started) == 2, started
        assert _samplers_running(cluster.address) == {"w1": False, "w2": False}
        if ending == "refused":
            runners.drop_warm_dask()
        else:
            runner = runners.DaskRunner(None, None, cluster.address)
            runner.run([], lambda outcome: None)
            runner.close()
        wait_until_ended(cluster.trial_processes_started() - before, "trial processes left beside the workers")
        assert _samplers_running(cluster.address) == {"w1": True, "w2": True}
    finally:
        runners.drop_warm_dask()


def test_a_refused_cluster_sweep_leaves_no_trial_process_beside_the_workers(cluster, tick_file, tmp_path):
    before = cluster.trial_processes_started()
    out = tmp_path / "out"
    common = ("--data", tick_file, "--scheduler", cluster.address, "--out", out, "--no-progress", "--reports", "0")
    first = start_sweep(*common, "--vary", "WQ1=3,4")
    try:
        _, err = first.communicate(timeout=seconds(120))
    finally:
        stop(first)
    assert first.returncode == 0, err
    after_first = cluster.trial_processes_started()
    assert after_first - before, "the workers report no trial process of the first sweep"
    again = start_sweep(*common, "--vary", "WQ1=3,5")  # other options into the same journal: refused
    try:
        printed, err = again.communicate(timeout=seconds(120))
    finally:
        stop(again)
    assert again.returncode == 2 and printed == "" and err.count("\n") == 1, err
    # Those of the refused sweep too: it connected, and the workers started trial processes for it.
    wait_until_ended(cluster.trial_processes_started() - before, "trial processes left beside the workers")


HANDED_BACK_AFTER_TEARDOWN = """
import sys
from wq_backtest.sweep import dask_worker

plugin = dask_worker.TrialWorkerSetup()
plugin.setup(None)  # a sweep begins: one trial process, idle
busy = dask_worker._take()  # a task takes it
plugin.teardown(None)  # another trial failed the sweep: it ends while the task runs
dask_worker._give_back(busy)  # the task is over
busy.process.wait(timeout=float(sys.argv[1]))  # not idle for ten minutes
assert dask_worker.trial_processes() == []
plugin.setup(None)  # the next sweep keeps its trial processes again
kept = dask_worker.trial_processes()
plugin.teardown(None)
print(len(kept))
"""


def test_a_trial_process_handed_back_after_its_sweep_ended_ends_then(tmp_path):
    """A task still running when its sweep unregisters the worker plugin (another trial failed the
    sweep) hands its trial process back after the plugin's teardown; the process ends then."""
    done = subprocess.run(
        [sys.executable, "-c", HANDED_BACK_AFTER_TEARDOWN, str(seconds(20))],
        capture_output=True,
        text=True,
        timeout=seconds(120),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1"]


def test_a_strategy_that_takes_its_process_down_fails_its_trial_and_leaves_the_workers_running(
    cluster, tick_file, tmp_path
):
    """The workers' trial processes start slowly here, so that the first trials reach the workers while
    their trial processes are still importing: the setting that kills its process (first in the plan)
    dies in a trial process, twice, and is a failed trial; no worker dies."""
    out = tmp_path / "out"
    before = cluster.trial_processes_started()
    cluster.slow_start.touch()
    try:
        child = start_sweep(
            "--data", tick_file, "--strategy", "sweep_strategies:DyingOnWQ1Is4", "--vary", "WQ1=4,3,5",
            "--vary", "WQ2=8", "--scheduler", cluster.address, "--out", out, "--no-progress",
        )  # fmt: skip
        try:
            printed, err = child.communicate(timeout=seconds(120))
        finally:
            stop(child)
    finally:
        cluster.slow_start.unlink()
    for name in ("w1", "w2"):
        assert cluster.processes[name].poll() is None, f"{name} died with the strategy: {err}"
    assert child.returncode == 0, err
    rows = {r["WQ1"]: r for r in read_results(out / "results.csv")}
    assert rows["4"]["status"] == "failed", rows["4"]
    assert "the trial process died running this trial, 2 times (exit status 7)" in rows["4"]["error"]
    assert rows["3"]["status"] == rows["5"]["status"] == "ok"
    assert "3 trial(s), 3 run now, 0 from the journal, 1 failed" in printed
    # One trial process per worker for the sweep, and the one that took the trial's second try (a
    # process for later trials is started only when one comes).
    started = cluster.trial_processes_started() - before
    assert len(started) >= 3, started
    wait_until_ended(started, "trial processes left beside the workers")


def test_a_cluster_sweep_with_a_worker_killed_gives_the_local_results(cluster, slow_reference, tick_file, tmp_path):
    out = tmp_path / "cluster"
    child = start_sweep("--data", tick_file, *SLOW, "--scheduler", cluster.address, "--out", out, "--no-progress")
    try:

        def two_finished():
            assert child.poll() is None, child.communicate()[1]
            return journal_count(out / "journal.sqlite") >= 2

        wait_until(two_finished, "no trial finished on the cluster in time", base=90)
        cluster.processes["w1"].send_signal(signal.SIGKILL)  # one worker dies mid-sweep
        cluster.processes["w1"].wait(timeout=seconds(30))
        assert journal_count(out / "journal.sqlite") < TOTAL, "the sweep was over before the worker died"
        printed, err = child.communicate(timeout=seconds(120))
    finally:
        stop(child)
    assert child.returncode == 0, err
    rows = read_results(out / "results.csv")
    assert comparable(rows) == slow_reference
    workers = {r["worker"].split("@")[0] for r in rows}
    assert "w2" in workers and workers <= {"w1", "w2"}
    assert f"{TOTAL} trial(s), {TOTAL} run now, 0 from the journal, 0 failed" in printed


def test_an_unreachable_scheduler_is_one_line(tick_file, tmp_path, sweep):
    address = f"tcp://127.0.0.1:{free_port()}"
    code, printed, err = sweep(
        "--data", tick_file, "--vary", "WQ1=3,4", "--scheduler", address, "--out", tmp_path / "out", "--no-progress"
    )
    assert (code, printed) == (2, "")
    assert err.startswith(f"wq-backtest sweep: error: cannot reach the Dask scheduler at {address}")
    assert err.count("\n") == 1
    assert not (tmp_path / "out").exists()
