"""Jobs of the driver's run side by side in processes forked from it: the best trials' pages made again.

A sweep resumed from its journal, or one whose trials ran where no page could
be written for them, runs each of its best trials again to write that trial's
page. One after the other, that is a backtest and a report each (seconds on
long data). Forked processes find the data, the strategy class and the job
in the memory they share with the driver, so nothing but each result is
pickled. A single job runs in a forked process too: the strategy's code is
kept out of the driver, whose exit would otherwise wait for a thread the
strategy left behind. Only a driver of one thread forks (a child forked while
another thread holds a lock could wait on it for ever); otherwise, and where
processes cannot fork, the jobs run in the driver one after the other, as they
would anyway if a forked process died.
"""

import multiprocessing
import os
from collections.abc import Callable, Sequence
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from typing import Any, TypeVar

from .lifetime import become_worker, can_fork

T = TypeVar("T")

_jobs: Sequence[Callable[[], Any]] = ()  # the jobs of the pool being run, for its forked processes


def _run(index: int) -> Any:
    return _jobs[index]()


def run_side_by_side(jobs: Sequence[Callable[[], T]], workers: int) -> list[T]:
    """What each job returns, in the order of the jobs; what a job raises is raised here."""
    global _jobs
    count = min(workers, len(jobs))
    if count >= 1 and can_fork():
        _jobs = jobs
        pool = ProcessPoolExecutor(
            count, mp_context=multiprocessing.get_context("fork"), initializer=become_worker, initargs=(os.getpid(),)
        )
        try:
            return list(pool.map(_run, range(len(jobs))))
        except BrokenProcessPool:
            pass  # a process died: the jobs run here, where whatever fails shows as it would
        except BaseException:  # interrupted, or a job failed: the others are not waited for
            for process in list((getattr(pool, "_processes", None) or {}).values()):
                process.terminate()
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
            _jobs = ()
    return [job() for job in jobs]
