"""Where trials run on this machine: a pool of local worker processes, the market data loaded once.

The runner takes a list of Tasks and calls ``on_done(outcome)`` in the driver
process once per finished task, as soon as it is known, so that the driver
can journal it at once (dask_runner.DaskRunner does the same on a cluster). A
worker forked from the driver shares its data; a spawned one loads the file
when it starts.
"""

import concurrent.futures
import multiprocessing
import os
import shutil
import signal
import sys
import tempfile
import threading
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from pathlib import Path
from typing import Any

from ..data.column_cache import wait_for_writes
from ..data.market_data import MarketData
from ..data.scratch import remove_dead_scratch, scratch_name
from ..errors import BacktestError
from .lifetime import become_worker, can_fork, died_outcome
from .trial import Plan, Task, run_trial
from .trial_records import Phase, TrialOutcome

# Loads the market data file a runner was given, in a worker that did not inherit the driver's.
Loader = Callable[[str | os.PathLike[str]], MarketData]
# Called in the driver with each outcome; hands back the tasks that outcome made ready (a sampler's next trials).
OnDone = Callable[[TrialOutcome], Iterable[Task] | None]

MAX_RESTARTS_WITHOUT_PROGRESS = 3
# How long a broken pool's manager thread is given to stop and collect its workers (it takes
# milliseconds; the bound is for a thread stuck on a queue).
_MANAGER_END_SECONDS = 120

_worker_plan: Any = None  # this worker process's plan and data, set by its initializer
_worker_data: Any = None
_worker_notes: str | None = None  # folder where each worker notes the trial it is running
_worker_pages: Any = None  # the sweep's TrialPages, when the workers write the best trials' pages
DEATHS_TO_FAIL = 2  # a trial whose worker dies this many times is journaled as failed
_NOTES_PREFIX = "wq-sweep-trials-"


def _init_local_worker(
    parent_pid: int,
    notes: str,
    plan: Plan | None,
    data: MarketData | None,
    data_path: str | os.PathLike[str] | None,
    loader: Loader,
    pages: Any = None,
) -> None:
    global _worker_plan, _worker_data, _worker_notes, _worker_pages
    become_worker(parent_pid)
    _worker_notes = notes
    _worker_pages = pages
    _worker_plan = plan
    _worker_data = data if data is not None or data_path is None else loader(data_path)


def _run_local(task: Task) -> TrialOutcome:
    # Which trial this process is running, for the driver to read should the process die in it.
    note = os.path.join(_worker_notes, str(os.getpid())) if _worker_notes else None
    if note is not None:
        with open(note, "w", encoding="utf-8") as f:
            f.write(f"{task.phase.value}\n{task.key}")
    outcome = run_trial(_worker_plan, _worker_data, task, keep=_worker_pages.keep if _worker_pages else None)
    if note is not None:
        os.unlink(note)
    return outcome


def _start_method() -> str:
    # fork: a worker starts in milliseconds with the driver's market data already in its memory
    # (shared copy-on-write; nothing pickled). Only from a single-threaded driver, though: a child
    # forked while another thread holds a lock would wait on it for ever. Otherwise, and where
    # processes cannot fork, each spawned worker loads the file itself, once.
    return "fork" if can_fork() else "spawn"


def _let_go_of(futures: Iterable[concurrent.futures.Future[Any]]) -> None:
    """Releases the futures' locks this thread still holds.

    concurrent.futures.wait() takes the lock of every future it waits on, one after the other, in a
    with statement's __enter__; an exception a signal raises half-way through that (Ctrl-C at the
    moment a trial finished) leaves the ones already taken held for good. The pool's manager thread
    then blocks on one of them as it cancels what is left, and the interpreter's exit, which joins
    that thread, waits for ever."""
    for future in futures:
        condition = future._condition
        while condition._is_owned():  # type: ignore[attr-defined]
            condition.release()


class LocalRunner:
    """A pool of worker processes on this machine, the market data loaded once.

    Where processes fork, the workers share the data the driver loaded; where
    they are spawned, each worker loads the file once when it starts, never per
    trial. A worker that dies (killed, out of memory) breaks the pool; the
    trials that finished before are kept, the pool is rebuilt and the
    unfinished trials run again.
    """

    def __init__(
        self,
        plan: Plan | None,
        data: MarketData,
        data_path: str | os.PathLike[str] | None,
        workers: int,
        loader: Loader,
        warn: Callable[[str], object] | None = None,
        size_hint: int = 1,
        start_method: str | None = None,
        pages: Any = None,
        before_fork: Callable[[], object] | None = None,
        on_started: Callable[[], object] | None = None,
    ) -> None:
        """``size_hint``: trials expected in later calls, so that a first small call does not make a small pool.
        ``pages``: the sweep's TrialPages, for the workers to write the best trials' pages.
        ``before_fork``: called before workers are forked (to finish what a thread of the driver is
        doing); ``on_started``: once, when the first workers are up and busy. ``data_path`` None: the
        data has no file to load it from as it was read (run_sweep's, from Python), and a spawned
        worker is sent the data itself."""
        self.plan = plan
        self.data = data
        self.data_path = data_path
        self.workers = max(1, int(workers))
        self.loader = loader
        self.warn = warn or (lambda text: sys.stderr.write(text + "\n"))
        self.size_hint = size_hint
        if start_method is None:
            # The cache copy of a file read just now is written by a thread of its own; once it is in
            # place, the driver is one thread again and can fork its workers.
            wait_for_writes()
        self.start_method = start_method or _start_method()
        self.pool: ProcessPoolExecutor | None = None
        self.restarts = 0
        self.deaths: dict[tuple[str, Phase], int] = {}  # (key, phase) -> times a worker died running it
        self.notes: str | None = None
        self.pages = pages
        self.before_fork = before_fork
        self.on_started = on_started
        self.ending: threading.Thread | None = None  # the stopped pool's manager thread, until its workers end

    def _notes(self) -> str:
        if self.notes is None:
            scratch = Path(tempfile.gettempdir())
            remove_dead_scratch(scratch, _NOTES_PREFIX)
            self.notes = tempfile.mkdtemp(prefix=scratch_name(_NOTES_PREFIX), dir=scratch)
        return self.notes

    def _dead_workers_trials(self, pool: ProcessPoolExecutor) -> dict[tuple[str, Phase], int]:
        """{(key, phase): exit code} of the trials whose worker died by itself (not stopped by the pool)."""
        found: dict[tuple[str, Phase], int] = {}
        # The broken pool's manager thread stops the other workers and then waits for every worker,
        # the dead one among them; the exit statuses are known once it has ended. Waiting for a
        # process here as well races with it: the status goes to whichever thread collects it
        # first, and a death read as no status was no trial's, so that a setting killing its worker
        # every time could abort the sweep on every rerun instead of being journaled as failed.
        manager = getattr(pool, "_executor_manager_thread", None)
        if manager is not None:
            manager.join(_MANAGER_END_SECONDS)
        for pid, process in list((getattr(pool, "_processes", None) or {}).items()):
            if process.exitcode is None:  # the manager thread is stuck: the process is waited for here
                process.join(5)
            code = process.exitcode
            if code is None or code == -signal.SIGTERM:  # alive, or terminated by the pool after the death
                continue
            try:
                with open(os.path.join(str(self.notes), str(pid)), encoding="utf-8") as f:
                    phase, key = f.read().split("\n", 1)
                found[(key, Phase(phase))] = code
            except (OSError, ValueError):
                continue  # it died between trials
        return found

    def _pool(self, size: int) -> ProcessPoolExecutor:
        if self.pool is None:
            if self.ending is not None:  # a stopped pool's workers end before others are forked
                self.ending.join()
                self.ending = None
            inherited = self.data if self.start_method == "fork" or self.data_path is None else None
            if self.start_method == "fork" and self.before_fork is not None:
                self.before_fork()
            self.pool = ProcessPoolExecutor(
                max_workers=size,
                mp_context=multiprocessing.get_context(self.start_method),
                initializer=_init_local_worker,
                initargs=(os.getpid(), self._notes(), self.plan, inherited, self.data_path, self.loader, self.pages),
            )
        return self.pool

    def stop(self) -> None:
        """Tells the idle pool's workers to leave, without waiting for them: a worker ends once the pages
        it forked writers for are written, and the driver has other files to write meanwhile. close()
        waits for them. The pool's manager thread lives until then: nothing is forked meanwhile."""
        if self.pool is None:
            return
        pool, self.pool = self.pool, None
        self.ending = getattr(pool, "_executor_manager_thread", None)
        pool.shutdown(wait=False)

    def close(self, kill: bool = False) -> None:
        """Shuts the pool down; ``kill``: at once, the running trials stopped (the sweep is being interrupted)."""
        self._close(kill)
        ending, self.ending = self.ending, None
        if ending is not None:
            ending.join()  # it joins the workers, and ends
        self._drop_notes()

    def _close(self, kill: bool = False) -> None:
        if self.pool is None:
            return
        pool, self.pool = self.pool, None
        if kill:
            processes = list((getattr(pool, "_processes", None) or {}).values())
            # shutdown(wait=False) lets go of the pool's manager thread, so it is taken first.
            manager = getattr(pool, "_executor_manager_thread", None)
            for process in processes:
                if process.is_alive():
                    process.terminate()
            pool.shutdown(wait=False, cancel_futures=True)
            for process in processes:
                process.join(5)
                if process.is_alive():
                    process.kill()
                    process.join()
            # The manager thread closes its wake-up pipe as it ends, and the interpreter's exit writes
            # to that pipe without the pool's lock: a driver that exits while the thread is still
            # ending can print an EBADF traceback after the sweep's last line. It ends once it has
            # seen its workers gone.
            if manager is not None:
                manager.join(5)
        else:
            pool.shutdown(wait=True, cancel_futures=True)

    def _drop_notes(self) -> None:
        if self.notes is not None:
            shutil.rmtree(self.notes, ignore_errors=True)
            self.notes = None

    def use_plan(self, plan: Plan) -> None:
        """Runs the next tasks under another plan (a walk-forward's next window): new workers get it."""
        if plan != self.plan:
            self.close()
            self.plan = plan

    def _before_fork(self, pool: ProcessPoolExecutor) -> None:
        if self.start_method == "fork" and self.before_fork is not None:
            # Before 3.11 a pool forks its workers as submissions need them, so any call may fork.
            if len(getattr(pool, "_processes", None) or {}) < getattr(pool, "_max_workers", 0):
                self.before_fork()

    def run(self, tasks: Sequence[Task], on_done: OnDone) -> None:
        """Runs the tasks, and those ``on_done`` hands back (tasks that became ready with that outcome);
        the pool stays up for the next call."""
        pending = {(t.key, t.phase): t for t in tasks}
        futile = 0

        def finish(outcome: TrialOutcome, key: tuple[str, Phase]) -> None:
            pending.pop(key, None)
            for task in on_done(outcome) or ():
                pending[(task.key, task.phase)] = task
                if not broken:
                    # A pool may fork a worker for a submission made while others run.
                    self._before_fork(pool)
                    futures[pool.submit(_run_local, task)] = (task.key, task.phase)

        while pending:
            progressed = broken = False
            pool = self._pool(min(self.workers, max(len(pending), self.size_hint)))
            self._before_fork(pool)
            futures = {pool.submit(_run_local, task): key for key, task in pending.items()}
            if self.on_started is not None:  # the pool's first submission has started its workers
                started, self.on_started = self.on_started, None
                started()
            try:
                waiting = set(futures)
                try:
                    while waiting:
                        ready, _ = wait(waiting, return_when=FIRST_COMPLETED)
                        for future in ready:
                            finish(future.result(), futures.pop(future))
                            progressed = True
                        waiting = set(futures)
                except BaseException:  # Ctrl-C, a signal's exception: it may have come mid-wait
                    _let_go_of(waiting | set(futures))
                    raise
            except BrokenProcessPool:
                # Results that came back before the break are not lost; tasks they make ready wait
                # for the new pool.
                broken = True
                for future, key in list(futures.items()):
                    if key in pending and future.done() and not future.cancelled() and future.exception() is None:
                        finish(future.result(), key)
                        progressed = True
                # A trial that takes its worker down with it again is a failed trial, not a reason
                # to abort the sweep (or every rerun would abort the same way).
                # A death tied to a trial counts as progress: that trial is a death nearer to being
                # journaled as failed. The restarts without progress are deaths of no trial's.
                for key, code in self._dead_workers_trials(pool).items():
                    if key not in pending:
                        continue
                    self.deaths[key] = self.deaths.get(key, 0) + 1
                    progressed = True
                    if self.deaths[key] >= DEATHS_TO_FAIL:
                        finish(died_outcome(pending[key], code, self.deaths[key], "worker process"), key)
                self._close()
                self.restarts += 1
                futile = 0 if progressed else futile + 1
                if futile >= MAX_RESTARTS_WITHOUT_PROGRESS:
                    raise BacktestError(
                        f"worker processes died {futile} times in a row without finishing a trial; "
                        f"{len(pending)} trial(s) left unfinished (rerun the command to resume)"
                    ) from None
                self.warn(
                    f"wq-backtest sweep: a worker process died; restarting the workers for "
                    f"{len(pending)} unfinished trial(s)"
                )


def spawned_workers_cannot_import(strategy: str) -> bool:
    """Whether workers of a pool started now could not load the strategy ``strategy`` ("module:Class"):
    a class defined in ``__main__`` (a notebook's cell, an interactive session) is in a forked
    worker's memory, but a spawned worker has no such module to import it from."""
    wait_for_writes()  # as LocalRunner does before it picks how to start its workers
    return strategy.partition(":")[0] == "__main__" and not can_fork()


class InProcessRunner:
    """Runs the trials one after the other in this process, for a strategy class that worker processes
    cannot import. Has LocalRunner's interface: run, stop, close, use_plan."""

    start_method = "spawn"  # how the best trials' page writers are started, as from spawned workers

    def __init__(self, plan: Plan | None, data: MarketData) -> None:
        self.plan = plan
        self.data = data
        self.pages: Any = None
        self.restarts = 0

    def run(self, tasks: Sequence[Task], on_done: OnDone) -> None:
        pending = list(tasks)
        if self.plan is None:
            raise BacktestError("no plan to run the trials under")
        while pending:
            task = pending.pop(0)
            outcome = run_trial(self.plan, self.data, task, keep=self.pages.keep if self.pages else None)
            pending.extend(on_done(outcome) or ())

    def stop(self) -> None:
        pass

    def close(self, kill: bool = False) -> None:
        pass

    def use_plan(self, plan: Plan) -> None:
        self.plan = plan
