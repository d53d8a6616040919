"""The best trials' own report pages, written by the local workers from the runs they already made.

A sweep writes the full report of its ``--reports N`` best trials. Running
those trials again once the search is over would cost N more backtests after
the last trial, one after the other in the driver. Instead each worker, when
a trial of the search finishes, asks whether that trial is among the N best
that have finished so far; if it is, the trial's page is written into a
scratch folder from the result the worker has in hand, by a process the
worker forks for it while it goes on with its next trial (in line where it
cannot fork); a worker ends only once its writers have. A trial among the N
best of the whole sweep is among the N best of any set of finished trials
that holds it, so every page the sweep ends up wanting has been written; the driver moves those into the output folder and
leaves the others. A page is named after the trial's key and its title, so
it can only ever stand for that trial; a page that is missing for any reason
(trials finished by an earlier run of a resumed sweep, a write that failed, a
worker that died) is made the old way, by running the trial again.

The N best so far are kept in a small array of shared memory, every entry
the trial's rank_key: the workers read it and put their own trial in it
under its lock. A worker that waits too long for the lock (one that was
killed while holding it) writes its page anyway: a page too many costs a
moment, a page too few a whole backtest.
"""

import hashlib
import math
import multiprocessing.util
import os
import shutil
import tempfile
from collections.abc import Iterable
from multiprocessing.context import BaseContext
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..data.scratch import remove_dead_scratch, scratch_name
from ..output.pages.trial import page_title as page_title  # the driver takes it from here
from ..output.pages.trial import write_trial_page
from .lifetime import can_fork, die_with_parent
from .objectives import Constraint
from .ranking import rank_key
from .trial_records import Phase, TrialOutcome, TrialRecord

if TYPE_CHECKING:
    from ..results.record import BacktestResult
    from .trial import Task

PREFIX = "wq-sweep-pages-"
LOCK_WAIT = 0.5  # seconds a worker waits for the shared best-so-far before writing its page regardless
_EMPTY = (math.inf, math.inf, math.inf)  # a free entry sorts after every trial

Key = tuple[float, float, float]


class TrialPages:
    """Which finished trials are among the ``count`` best so far, and the pages of those trials.

    Made in the driver before the workers start (they inherit it); ``known``
    are the journal's finished trials of the search, which count from the
    start. ``names``: the varied parameters, in the order of a trial's varied
    setting; ``strategy`` and ``label`` name the strategy and the data on the
    pages, as the driver would.
    """

    def __init__(
        self,
        count: int,
        target: str,
        constraints: Iterable[Constraint],
        names: Iterable[str],
        strategy: str,
        label: str,
        context: BaseContext,
        known: Iterable[TrialRecord] = (),
    ) -> None:
        if count < 1:
            raise ValueError("no pages to keep")
        self.count = count
        self.target = target
        self.constraints = tuple(constraints)
        self.names = tuple(names)
        self.strategy = strategy
        self.label = label
        scratch = Path(tempfile.gettempdir())
        remove_dead_scratch(scratch, PREFIX)
        self.folder = Path(tempfile.mkdtemp(prefix=scratch_name(PREFIX), dir=scratch))
        self._best: Any = context.Array("d", 3 * count)
        self._writers: set[int] = set()  # in a worker: the processes writing its pages
        self._waits_at_exit = False  # in a worker: it waits for them as it exits
        self._store(sorted(self._key(r) for r in known if r.done)[:count])

    # ---- the shared best so far ------------------------------------------------

    def _key(self, row: TrialRecord | TrialOutcome) -> Key:
        group, value, number = rank_key(row, self.target, self.constraints)
        return (float(group), value, float(number))

    def _load(self) -> list[Key]:
        values = list(self._best[:])
        return [(values[i], values[i + 1], values[i + 2]) for i in range(0, len(values), 3)]

    def _store(self, keys: list[Key]) -> None:
        flat: list[float] = []
        for key in keys + [_EMPTY] * (self.count - len(keys)):
            flat.extend(key)
        self._best[:] = flat

    def admit(self, row: TrialRecord | TrialOutcome) -> bool:
        """Whether ``row`` is among the best ``count`` of the trials finished so far, itself included;
        it is counted from now on."""
        key = self._key(row)
        lock = self._best.get_lock()
        if not lock.acquire(timeout=LOCK_WAIT):
            return True
        try:
            best = sorted({k for k in self._load() if k != _EMPTY} | {key})[: self.count]
            self._store(best)
        finally:
            lock.release()
        return key in best

    # ---- the pages ---------------------------------------------------------------

    def _path(self, key: str, title: str) -> Path:
        digest = hashlib.sha256(f"{key}\0{title}".encode("utf-8", "surrogatepass")).hexdigest()[:32]
        return self.folder / f"{digest}.html"

    def keep(self, task: "Task", result: "BacktestResult", outcome: TrialOutcome) -> None:
        """In a worker, once ``task`` finished as ``outcome`` with ``result``: its page, when it is
        among the best so far. Nothing here fails the trial; a page not written is made later."""
        if task.phase is not Phase.SEARCH or not outcome.done or not self.admit(outcome):
            return
        title = page_title(self.strategy, {n: task.setting.get(n) for n in self.names})
        if self._write_aside(result, outcome.key, title):
            return
        self._write(result, outcome.key, title)

    def _write_aside(self, result: "BacktestResult", key: str, title: str) -> bool:
        """Writes the page in a process forked for it, so that this worker goes on with its next trial
        meanwhile (a page costs a good part of a trial, and the first trials of a sweep all write
        one); False where this process cannot fork. The worker waits for its writers before it
        exits, which the pool's shutdown waits for; a writer ends with its worker, whatever ends it."""
        self._reap(os.WNOHANG)
        if not can_fork():
            return False
        worker = os.getpid()
        try:
            pid = os.fork()
        except OSError:
            return False
        if pid == 0:
            code = 1
            try:
                die_with_parent(worker)
                self._write(result, key, title)
                code = 0
            finally:
                os._exit(code)
        if not self._waits_at_exit:
            multiprocessing.util.Finalize(None, self._reap, exitpriority=100)  # run as the worker exits
            self._waits_at_exit = True
        self._writers.add(pid)
        return True

    def _reap(self, flags: int = 0) -> None:
        """Collects the page writers that have ended; all of them, waiting, unless ``flags`` is WNOHANG."""
        for pid in list(self._writers):
            try:
                done, _ = os.waitpid(pid, flags)
            except ChildProcessError:
                done = pid
            if done == pid:
                self._writers.discard(pid)

    def _write(self, result: "BacktestResult", key: str, title: str) -> None:
        write_trial_page(result, self._path(key, title), title, self.label)

    def take(self, row: TrialRecord, title: str, target: Path) -> bool:
        """In the driver: moves the page written for ``row`` under ``title`` to ``target``; False when
        there is none."""
        page = self._path(row.key, title)
        if not page.is_file():
            return False
        shutil.move(page, target)
        return True

    def close(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)
