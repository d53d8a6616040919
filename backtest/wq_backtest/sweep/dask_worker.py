"""How a sweep's trials run on the workers of a Dask cluster: in a process of their own beside each worker.

A Dask worker runs its tasks in threads beside its event loop, its stack
sampler (a "Profile" thread waking every 10 ms) and its periodic callbacks,
all of which take the GIL many times a second. A trial is nothing but Python
calls, so each wake-up costs it: a backtest in a Dask worker's thread runs
markedly slower than in a local worker process, and pausing the worker's
profiler alone does not close the gap.

So a trial's task hands the trial to a trial process: a plain single-threaded
Python process started beside the worker, which receives the market data once
(when it starts, or when a task brings other data) and then only each task's
plan and setting, and sends back the trial's outcome. The task's thread waits
on the pipe without holding the GIL. The trial process ends with its worker
(parent-death signal), when the sweep unregisters its worker plugin, and
when its pipe closes. One that dies in the middle of a trial is replaced and
the trial run again once; a trial that takes two trial processes down with it
is a failed trial, as with local workers. No trial runs in the worker
itself, not even while its trial process is still importing (the sweep's
first moment): a strategy that takes its process down then takes the trial
process, never the user's worker. (The trial processes start when the sweep
registers its plugin, while the data is scattered, so the first tasks seldom
find one still importing.)

The worker plugin (TrialWorkerSetup) starts one trial process per worker
thread as soon as the sweep registers it, so that their imports overlap the
scattering of the data, and ends them at teardown.
"""

import os
import pickle
import subprocess
import sys
import threading
from collections import deque
from typing import Any

from distributed.diagnostics.plugin import WorkerPlugin

from .lifetime import died_outcome
from .trial_process import receive, send
from .trial_records import TrialOutcome

# Nothing of the trials' own modules (numpy, the engine) is imported here or by the tasks: a worker
# imports this module to unpickle the plugin, before the setup starts its trial processes, and the
# tasks' arguments come pickled, for the trial process to open.

PLUGIN_NAME = "wq-backtest-sweep"
DEATHS_TO_FAIL = 2
# The nanny's setting for its workers (glibc trims freed memory back to the OS at 64 kB), which
# makes a trial's allocations slower; a trial process keeps glibc's own.
_DROPPED_ENV = ("MALLOC_TRIM_THRESHOLD_",)
# A trial process runs one trial at a time on one thread. Left to itself, the BLAS numpy loads
# starts a thread per core as numpy is imported, and those threads spin: 1.5 s or more of CPU per
# process, on a machine where every worker starts its trial process at the same moment, while
# the first trials run (unless the worker's environment says otherwise).
_ONE_THREAD_ENV = {name: "1" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}


class TrialProcess:
    """One trial process and the two pipes to it."""

    def __init__(self) -> None:
        to_child, self.sender = os.pipe()
        self.receiver, from_child = os.pipe()
        env = {**_ONE_THREAD_ENV, **{k: v for k, v in os.environ.items() if k not in _DROPPED_ENV}}
        self.process = subprocess.Popen(
            [sys.executable, "-m", "wq_backtest.sweep.trial_process", str(to_child), str(from_child), str(os.getpid())],
            pass_fds=(to_child, from_child),
            stdin=subprocess.DEVNULL,
            env=env,
        )
        with _lock:
            _started.append(self.process.pid)
        os.close(to_child)
        os.close(from_child)
        self.data: Any = None  # the pickled market data it holds (the worker's object, compared by identity)
        send(self.sender, ("path", list(sys.path)))  # where the worker finds the strategy, the trial process does too

    def run(self, plan: bytes, data: bytes, task: bytes, worker: str | None) -> TrialOutcome:
        """The trial's outcome (the plan, the data and the task pickled, as the driver sent them);
        raises what the trial raised (a strategy the worker cannot import), and EOFError or
        OSError when the process died."""
        if self.data is not data:
            send(self.sender, ("data", data))
            self.data = data
        send(self.sender, ("trial", plan, task, worker))
        kind, value = receive(self.receiver)
        while kind == "ready":  # its imports were done (it says so once, before its first trial)
            kind, value = receive(self.receiver)
        if kind == "error":
            raise value
        return value

    def close(self, wait: bool = True) -> None:
        """Closes the pipes, which ends the process; ``wait``: until it has ended (else a thread reaps it)."""
        for fd in (self.sender, self.receiver):
            try:
                os.close(fd)
            except OSError:
                pass
        if wait:
            self._reap()
        else:
            threading.Thread(target=self._reap, name="wq-sweep-reap", daemon=True).start()

    def _reap(self) -> None:
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


_idle: list[TrialProcess] = []  # trial processes of this worker waiting for a task
_lock = threading.Lock()
# The process ids of the trial processes this worker started, the latest last (a bounded record:
# a worker can serve sweeps for weeks).
_started: deque[int] = deque(maxlen=4096)
# False from a sweep's teardown to the next one's setup. A task still running when its sweep ended
# (another trial failed the sweep) hands its trial process back after the teardown: that process
# is ended then, rather than left idle for IDLE_SECONDS.
_keeping = True


def _take() -> TrialProcess:
    with _lock:
        while _idle:
            process = _idle.pop()
            if process.process.poll() is None:
                return process
            process.close()  # it ended while idle (IDLE_SECONDS)
    return TrialProcess()


def _give_back(process: TrialProcess) -> None:
    with _lock:
        if _keeping:
            _idle.append(process)
            return
    process.close(wait=False)


def close_all() -> None:
    """Ends the idle trial processes without waiting for them (the sweep's driver waits on this), and
    those handed back from now until the next sweep's setup."""
    global _keeping
    with _lock:
        _keeping = False
        processes = list(_idle)
        _idle.clear()
    for process in processes:
        process.close(wait=False)


def run_in_trial_process(plan: bytes, data: bytes, task: bytes, worker: str | None) -> TrialOutcome:
    """Runs one trial (plan, data and task pickled) in a trial process of this worker (started when
    none is idle)."""
    for death in range(1, DEATHS_TO_FAIL + 1):
        process = _take()
        try:
            outcome = process.run(plan, data, task, worker)
        except (EOFError, OSError, pickle.UnpicklingError):
            process.close()
            code = process.process.returncode
            if death == DEATHS_TO_FAIL:
                # Unpickled here only now: the task's module (and numpy) stay out of the worker otherwise.
                return died_outcome(pickle.loads(task), code if code is not None else 1, death, "trial process")
            continue
        except BaseException:
            _give_back(process)
            raise
        _give_back(process)
        return outcome
    raise AssertionError("unreachable")


# The worker's stack sampler: it wakes every 10 ms to walk its threads' stacks, which here would
# only find the task's thread waiting on its trial process. That walking costs an idle worker about
# as much processor again as the rest of its work, taken from the trials on a busy machine.
_SAMPLERS = ("profile", "profile-cycle")


class TrialWorkerSetup(WorkerPlugin):
    """Starts a trial process per worker thread and pauses the worker's stack sampler at setup; ends
    the worker's trial processes and starts the sampler again at teardown."""

    name = PLUGIN_NAME

    def __init__(self) -> None:
        self.paused: list[Any] = []  # the sampler's periodic callbacks this plugin stopped

    def setup(self, worker: Any) -> None:
        global _keeping
        callbacks = getattr(worker, "periodic_callbacks", None) or {}
        for name in _SAMPLERS:
            callback = callbacks.get(name)
            if callback is not None and callback.is_running():
                callback.stop()
                self.paused.append(callback)
        threads = getattr(getattr(worker, "state", None), "nthreads", None) or 1
        with _lock:
            _keeping = True
            missing = max(0, threads - len(_idle))
        for _ in range(missing):
            _give_back(TrialProcess())

    def teardown(self, worker: Any) -> None:
        close_all()
        for callback in self.paused:
            callback.start()
        self.paused.clear()


def run_task(plan: bytes, data: bytes, task: bytes) -> TrialOutcome:
    """A trial's Dask task: runs it in a trial process of the worker it runs on. The driver sends the
    plan, the data and the task pickled (runners.packed); the trial process unpickles them."""
    from distributed import get_worker

    try:
        worker = get_worker()
        name: str | None = f"{worker.name}@{worker.address}"
    except ValueError:
        name = None
    return run_in_trial_process(plan, data, task, name)


def trial_processes() -> list[int]:
    """The process ids of this worker's idle trial processes (for a test to look at them)."""
    with _lock:
        return [p.process.pid for p in _idle]


def started_trial_processes() -> list[int]:
    """The process ids of the trial processes this worker started, idle, busy or ended, the latest
    last (the last 4096): what a test checks has ended after a sweep."""
    with _lock:
        return list(_started)
