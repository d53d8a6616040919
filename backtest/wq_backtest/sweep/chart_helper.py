"""A helper process that draws the sweep's heatmap, its charting library imported while the sweep runs.

Importing matplotlib and drawing the first chart in a process cost the
driver a second or more on a busy machine, and heatmap.png can only be drawn
once the last trial is in. The driver therefore forks a helper before it
loads the data: while the data loads and the trials run, the helper imports
the library and lays the heatmap out for the grid, drawing it once (which
loads the fonts), then draws what it is sent, one job after the other, while
the driver writes the other files. It reads its jobs as they come, so that
sending one never waits for the warming. Only a driver of one thread forks
(a child forked while another thread holds a lock could wait on it for
ever); otherwise, or where processes cannot fork, each job runs in place
when it is submitted. A job that fails in the helper, or a helper that is
gone, leaves the job to the driver, which then raises whatever the job
raises, as it would have in place.
"""

import os
import pickle
import queue
import signal
import sys
import threading
from collections.abc import Callable
from typing import IO, Any

from .lifetime import can_fork, keep_freed_memory


def _serve(jobs: IO[bytes], results: IO[bytes], warm: Callable[[Callable[[], bool]], object]) -> None:
    # The jobs are read as they come, on a thread of their own, so that the driver never waits on a
    # full pipe while the helper still warms: a job's arguments (every trial's record) fill one.
    # The helper forks nothing, so a thread here holds no lock a child could wait on.
    waiting: queue.SimpleQueue[tuple[Callable[..., Any], tuple] | None] = queue.SimpleQueue()

    def read() -> None:
        try:
            while True:
                waiting.put(pickle.load(jobs))
        except Exception:  # noqa: BLE001 (the end of the jobs, or a job that cannot be read: the helper leaves)
            waiting.put(None)

    threading.Thread(target=read, name="chart-jobs", daemon=True).start()
    warm(lambda: not waiting.empty())
    while (item := waiting.get()) is not None:
        job, args = item
        try:
            reply: tuple[bool, Any] = (True, job(*args))
        except Exception:  # noqa: BLE001 (the driver runs the job again and reports it)
            reply = (False, None)
        pickle.dump(reply, results)
        results.flush()


class ChartHelper:
    """The helper process, or None of it (jobs run in place). ``warm(pending)`` runs in the helper
    first; ``pending()`` tells it whether a job is waiting already (warming for it would come late)."""

    def __init__(self, warm: Callable[[Callable[[], bool]], object]) -> None:
        self._pid: int | None = None
        self.jobs: IO[bytes] | None = None
        self.results: IO[bytes] | None = None
        self.replies: list[tuple[bool, Any]] = []  # read from the helper, in the order of the jobs
        self.sent = 0
        self.between: int | None = None  # the child the helper was forked from, until reaped
        self.told = True  # whether the helper's pid was read
        if not can_fork():
            return
        jobs_in, jobs_out = os.pipe()
        results_in, results_out = os.pipe()
        for stream in (sys.stdout, sys.stderr):  # nothing buffered before the fork is written twice
            if stream is not None:  # None: the program started with it closed
                try:
                    stream.flush()
                except (OSError, ValueError):  # a stream that fails here fails again where the command reports it
                    pass
        first = os.fork()
        if first == 0:
            # Forked twice, so that the helper is no child of the driver's: the driver's children
            # are its workers. The helper leaves once it reads the end of its jobs, which is also
            # how it learns that the driver is gone, however it ended.
            code = 1
            try:
                os.close(jobs_out)
                os.close(results_in)
                if os.fork() == 0:
                    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the driver answers Ctrl-C
                    keep_freed_memory()  # the warming's pictures leave their pages for the real one
                    with os.fdopen(jobs_in, "rb") as jobs, os.fdopen(results_out, "wb") as results:
                        pickle.dump(os.getpid(), results)
                        results.flush()
                        _serve(jobs, results, warm)
                code = 0
            finally:
                os._exit(code)
        os.close(jobs_in)
        os.close(results_out)
        # The helper's pid comes first on its results, and the child between leaves at once: the
        # driver reads the one and reaps the other in settle(), once it has loaded the data
        # meanwhile, instead of waiting for both here.
        self.between = first
        self.jobs = os.fdopen(jobs_out, "wb")
        self.results = os.fdopen(results_in, "rb")
        self.told = False

    @property
    def running(self) -> bool:
        return self.jobs is not None

    def submit(self, job: Callable[..., Any], *args: Any) -> Callable[[], Any]:
        """Starts ``job(*args)`` (a module-level function, as are its arguments' types: they are
        pickled); the call handed back waits for it and returns what it returned. Call those in the
        order of the submissions."""
        if self.jobs is not None:
            try:
                pickle.dump((job, args), self.jobs)
                self.jobs.flush()
            except (OSError, pickle.PicklingError, AttributeError, TypeError):
                self.close()
            else:
                index = self.sent
                self.sent += 1
                return lambda: self._wait(index, job, args)
        value = job(*args)
        return lambda: value

    def settle(self) -> None:
        """Reads the helper's pid and reaps the child it was forked from (gone by now, as a rule), so
        that the driver's only children are its workers. close() does it too."""
        self._read_pid()
        between, self.between = self.between, None
        if between is not None:
            try:
                os.waitpid(between, 0)
            except ChildProcessError:
                pass

    @property
    def pid(self) -> int | None:
        """The helper's process id; None when there is no helper (any more)."""
        self._read_pid()
        return self._pid

    def _read_pid(self) -> None:
        if not self.told and self.results is not None:
            self.told = True
            try:
                self._pid = pickle.load(self.results)
            except (EOFError, OSError, pickle.UnpicklingError):
                self.close()

    def _wait(self, index: int, job: Callable[..., Any], args: tuple) -> Any:
        self._read_pid()
        while len(self.replies) <= index and self.results is not None:
            try:
                self.replies.append(pickle.load(self.results))
            except (EOFError, OSError, pickle.UnpicklingError):
                self.close()
        ok, value = self.replies[index] if index < len(self.replies) else (False, None)
        return value if ok else job(*args)

    def close(self, kill: bool = False) -> None:
        """Ends the helper: it leaves once it reads the end of its jobs; ``kill``: at once."""
        if kill or self.between is not None:
            self.settle()
        for stream in (self.jobs, self.results):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass
        self.jobs = self.results = None
        if self._pid is not None and kill:
            try:
                os.kill(self._pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._pid = None
