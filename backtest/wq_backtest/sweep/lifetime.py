"""A worker process that ends with the process that started it, whatever ends that one; and the
failed trial journaled for a trial whose worker process keeps dying in it."""

import ctypes
import multiprocessing
import multiprocessing.util
import os
import signal
import sys
import threading
import time
from typing import TYPE_CHECKING

from .trial_records import TrialOutcome, TrialState

if TYPE_CHECKING:
    from .trial import Task

PR_SET_PDEATHSIG = 1
# glibc's mallopt parameters, and what a worker sets them to (see keep_freed_memory)
M_TRIM_THRESHOLD, M_TOP_PAD, M_MMAP_THRESHOLD = -1, -2, -3
_KEEP_FREED = ((M_MMAP_THRESHOLD, 32 << 20), (M_TRIM_THRESHOLD, 512 << 20), (M_TOP_PAD, 64 << 20))


def _watch_parent(parent_pid: int) -> None:
    while os.getppid() == parent_pid:
        time.sleep(0.5)
    os._exit(1)


def die_with_parent(parent_pid: int) -> None:
    """Ends this process when ``parent_pid`` ends, whatever ends it (SIGKILL included).

    On Linux the kernel does it: the parent-death signal is SIGKILL. The
    parent may have died before that was set, so the parent is checked once
    after. Elsewhere a daemon thread watches for the parent to change.
    """
    if sys.platform.startswith("linux"):
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) == 0:
                if os.getppid() != parent_pid:
                    os._exit(1)
                return
        except (OSError, AttributeError):
            pass
    threading.Thread(target=_watch_parent, args=(parent_pid,), name="parent-watch", daemon=True).start()


def keep_freed_memory() -> None:
    """Lets glibc keep the memory one trial frees for the next, where glibc is the allocator.

    A trial allocates its arrays afresh, several megabytes of them, and by
    default glibc maps each large block on its own and hands it back when it is
    freed, or trims the top of its heap: each trial then faults every page of
    them in again (about 1,300 page faults a trial, 80 without), and the kernel
    zeroes every page. That is memory traffic every worker makes at once, and on
    8 workers it cost a tenth to a third of the sweep's throughput. A worker's
    resident memory stays at its largest trial's instead of falling between
    trials.
    """
    try:
        if not sys.platform.startswith("linux") or not os.confstr("CS_GNU_LIBC_VERSION"):
            return
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, ValueError, AttributeError):  # not glibc
        return
    for parameter, value in _KEEP_FREED:
        mallopt(parameter, value)


def can_fork() -> bool:
    """Whether this process may fork its workers: where processes fork at all, and only from a process
    of one thread (a child forked while another thread holds a lock could wait on it for ever)."""
    return "fork" in multiprocessing.get_all_start_methods() and threading.active_count() == 1


# After every other exit handler of a multiprocessing worker (the page writers' reaping among them).
_LAST = -(1 << 30)


def end_leaving_threads(code: int = 0) -> None:
    """Ends this process at once with ``code`` when a thread is left that its exit would wait for
    (not a daemon: a thread a strategy started and never ended), after the column cache's writes
    are in place and the standard streams flushed; returns when there is none.

    The exit of a process waits for every such thread, and so the sweep waited for its workers
    for as long as a strategy's thread lived, which may be for ever. The results are handed back
    by then."""
    cache = sys.modules.get(__name__.rsplit(".", 2)[0] + ".data.column_cache")  # only once imported
    if cache is not None:
        cache.wait_for_writes()
    me = threading.current_thread()
    if not any(t is not me and not t.daemon and t.is_alive() for t in threading.enumerate()):
        return
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass
    os._exit(code)


def become_worker(parent_pid: int) -> None:
    """What a process forked or spawned as one of the sweep's workers does first: it ends with the
    driver, and leaves the terminal's signals to the driver, which answers them for the sweep (a
    Ctrl-C reaches the whole process group): no KeyboardInterrupt in the middle of a job, nor the
    driver's handlers it was forked with; SIGTERM from the driver ends it at once. Its exit does
    not wait for threads a strategy left behind (end_leaving_threads)."""
    multiprocessing.util.Finalize(None, end_leaving_threads, exitpriority=_LAST)
    # A worker's finalizers (the page writers', then end_leaving_threads) must run before its exit
    # joins the threads left. Up to 3.12 a multiprocessing child runs them itself right after its
    # target returns; from 3.13 on it leaves them to its exit handlers, which run after the join, so
    # a strategy's thread kept the worker (and the sweep) waiting for it. threading's own exit
    # handlers run before the join on every version (3.10-3.13 checked); run the finalizers there
    # too (a second run finds none left).
    threading._register_atexit(multiprocessing.util._exit_function)  # type: ignore[attr-defined]
    die_with_parent(parent_pid)
    keep_freed_memory()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for name in ("SIGTERM", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)


def died_outcome(task: "Task", code: int, times: int, process: str) -> TrialOutcome:
    """A failed trial: the ``process`` ("worker process", "trial process") died running it ``times``
    times, the last with exit code ``code`` (negative: the signal)."""
    from .trial import worker_name

    how = f"killed by signal {-code}" if code < 0 else f"exit status {code}"
    return TrialOutcome(
        number=task.number,
        key=task.key,
        phase=task.phase,
        state=TrialState.FAILED,
        figures=None,
        error=f"the {process} died running this trial, {times} times ({how})",
        trades_sha256=None,
        duration=0.0,
        worker=worker_name(),
    )
