"""Where trials run: local worker processes, or the workers of a Dask distributed cluster.

Both runners take a list of Tasks and call ``on_done(outcome)`` in the driver
process once per finished task, as soon as it is known, so that the driver
can journal it at once. The market data reaches each worker once: a local
worker loads the file when it starts, a Dask worker receives it scattered to
every worker before the first trial.
"""

import concurrent.futures
import hashlib
import logging
import multiprocessing
import os
import pickle
import shutil
import signal
import socket
import sys
import tempfile
import threading
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..data.column_cache import wait_for_writes
from ..data.market_data import MarketData
from ..data.scratch import remove_dead_scratch, scratch_name
from ..errors import BacktestError
from .lifetime import become_worker, can_fork, died_outcome
from .records import Phase, TrialOutcome
from .trial import Plan, Task, run_trial

if TYPE_CHECKING:
    from distributed import Client, Future

# Loads the market data file a runner was given, in a worker that did not inherit the driver's.
Loader = Callable[[str | os.PathLike[str]], MarketData]
# Called in the driver with each outcome; hands back the tasks that outcome made ready (a sampler's next trials).
OnDone = Callable[[TrialOutcome], Iterable[Task] | None]

MAX_RESTARTS_WITHOUT_PROGRESS = 3
# How long a broken pool's manager thread is given to stop and collect its workers (it takes
# milliseconds; the bound is for a thread stuck on a queue).
_MANAGER_END_SECONDS = 120

# ---- local worker processes -------------------------------------------------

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
    data_path: str | os.PathLike[str],
    loader: Loader,
    pages: Any = None,
) -> None:
    global _worker_plan, _worker_data, _worker_notes, _worker_pages
    become_worker(parent_pid)
    _worker_notes = notes
    _worker_pages = pages
    _worker_plan = plan
    _worker_data = data if data is not None else loader(data_path)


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
        data_path: str | os.PathLike[str],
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
        doing); ``on_started``: once, when the first workers are up and busy."""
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
            inherited = self.data if self.start_method == "fork" else None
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


# ---- Dask distributed -------------------------------------------------------

MAX_RESUBMITS = 3


def _import_dask() -> None:
    try:
        import distributed  # noqa: F401
    except Exception:  # noqa: BLE001 (the runner imports it again and says what is missing)
        pass


class _ClosedClientNoise(logging.Filter):
    """Drops asyncio's "Task exception was never retrieved" of a client's own connection tasks that
    time out while it closes on a slow machine: printed when they are collected, often at the exit,
    after the command's one line; the sweep's outcome is already said."""

    def filter(self, record: logging.LogRecord) -> bool:
        return not str(record.msg).startswith("Task exception was never retrieved")


def _end_session(client: Any, registered: bool) -> None:
    """Closes a sweep's client; with the worker plugin ``registered``, unregisters it first, which ends
    the workers' trial processes and gives them their stack samplers back."""
    asyncio_log = logging.getLogger("asyncio")
    if not any(isinstance(f, _ClosedClientNoise) for f in asyncio_log.filters):
        asyncio_log.addFilter(_ClosedClientNoise())
    if registered:
        from .dask_worker import PLUGIN_NAME

        try:
            client.unregister_worker_plugin(PLUGIN_NAME)
        except Exception:  # noqa: BLE001 (a cluster that went away has nothing left to end)
            pass
    client.close()


class _EarlyConnection:
    """A connection to the cluster made in a thread while the driver loads the data.

    It connects and registers the worker plugin, so that each worker's trial
    processes start (a Python start and the backtester's imports, half a
    second or more) while the driver is still reading the file rather than
    after. The runner adopts it; one never adopted (the sweep refused before
    its first trial) is given up: the plugin unregistered, which ends the
    trial processes, and the client closed. Errors are kept quiet here: the
    runner connects again itself and says what is wrong.
    """

    def __init__(self, address: str, connect_timeout: int) -> None:
        self.address = address
        self.connect_timeout = connect_timeout
        self.client: Any = None
        self.registered = False
        self.shared: Any = None  # the scattered (plan, data) futures, once scattered
        self.to_share: tuple[bytes, bytes] | None = None  # what share() was given to scatter, pickled
        self.sharing = threading.Event()  # share() was called
        self.plugin_done = threading.Event()  # register_plugin has returned (or raised)
        self.lock = threading.Lock()
        self.given_up = False
        self.done = False  # the thread has connected and registered, or failed to
        self.thread = threading.Thread(target=self._connect, name="dask-connect", daemon=True)
        self.thread.start()

    def _connect(self) -> None:
        try:
            from distributed import Client

            from .dask_worker import TrialWorkerSetup

            probe(self.address)
            client = Client(self.address, timeout=self.connect_timeout, set_as_default=False)
            with self.lock:
                self.client = client
                if self.given_up:
                    return
                # Taken as registered from here: unregistering one that is not only fails.
                self.registered = True
            # The data is scattered while the workers start their trial processes.
            scattering = threading.Thread(target=self._scatter, name="dask-scatter", daemon=True)
            scattering.start()
            try:
                client.register_plugin(TrialWorkerSetup())
            finally:
                self.plugin_done.set()
                scattering.join()
        except Exception:  # noqa: BLE001 (see the class)
            pass
        finally:
            with self.lock:
                self.done = True
                if self.given_up:
                    self._close()

    def share(self, plan: Any, data: MarketData) -> None:
        """Has the thread scatter the runner's plan and data to every worker once it has connected."""
        self.to_share = (packed(plan), packed(data))
        self.sharing.set()

    def _scatter(self) -> None:
        # What the runner gives while the plugin is being registered; after, the runner scatters itself.
        while not self.sharing.wait(0.005):
            if self.plugin_done.is_set():
                return
        if self.to_share is None:
            return
        try:
            if self.client.scheduler_info().get("workers"):
                self.shared = tuple(self.client.scatter(list(self.to_share), broadcast=True, hash=False))
        except Exception:  # noqa: BLE001 (see the class)
            pass

    def adopt(self) -> "tuple[Client | None, bool, Any]":
        """(the client or None, whether the plugin is registered, the scattered futures or None), once the
        thread has done what it could."""
        self.thread.join()
        with self.lock:
            client, registered, self.client = self.client, self.registered, None
        return client, registered, self.shared if client is not None else None

    def give_up(self) -> None:
        """Undoes what was done. A thread still connecting stops before registering; one registering
        is waited for (the process may be about to exit, taking the thread with it before it could
        unregister, and the workers' trial processes would stay)."""
        with self.lock:
            self.given_up = True
            wait = self.registered and not self.done  # registering now: wait for it
        if wait:
            self.thread.join()
        with self.lock:
            if self.done:
                self._close()

    def _close(self) -> None:
        client, self.client = self.client, None
        if client is not None:
            _end_session(client, self.registered)


_early: _EarlyConnection | None = None


def warm_dask(address: str | None = None, connect_timeout: int = 20) -> None:
    """Starts importing Dask's distributed (a second or more) in a thread, while the data loads; with the
    scheduler's ``address``, also connects to it and has the workers start their trial processes.

    Only for a sweep on a cluster: no local worker is forked from the driver then. A DaskRunner
    for that address takes the connection over; drop_warm_dask() gives it up.
    """
    global _early
    if address is None:
        threading.Thread(target=_import_dask, name="dask-import", daemon=True).start()
        return
    drop_warm_dask()
    _early = _EarlyConnection(address, connect_timeout)


def drop_warm_dask() -> None:
    """Gives up the connection warm_dask() made, if no runner has taken it (the sweep ended before its trials)."""
    global _early
    early, _early = _early, None
    if early is not None:
        early.give_up()


def _take_early(address: str) -> _EarlyConnection | None:
    global _early
    early = _early
    if early is None or early.address != address:
        return None
    _early = None
    return early


def packed(value: Any) -> bytes:
    """What a Dask worker is given of the plan, the data and each task: their pickle, which it hands
    to its trial process unopened. A worker that unpickled them would import numpy and the engine
    itself, at the sweep's start, while its trial process imports the same."""
    return pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)


def _task_key(task: Task, attempt: int) -> str:
    digest = hashlib.sha1(f"{task.phase.value}|{task.key}".encode()).hexdigest()[:16]
    return f"wq-trial-{digest}-{attempt}"


def scheduler_endpoint(address: str) -> tuple[str, int]:
    """(host, port) of a tcp://HOST:PORT scheduler address; a BacktestError for anything else."""
    scheme, sep, rest = address.partition("://")
    host, colon, port = rest.rpartition(":")
    if not sep or scheme != "tcp" or not colon or not host or not port.isdigit():
        raise BacktestError(f"--scheduler {address!r}: expected tcp://HOST:PORT, for example tcp://127.0.0.1:8786")
    return host.strip("[]"), int(port)


def probe(address: str, timeout: float = 5.0) -> None:
    """Fails at once, in one line, when nothing listens at the scheduler's address."""
    host, port = scheduler_endpoint(address)
    try:
        socket.create_connection((host, port), timeout=timeout).close()
    except OSError as exc:
        raise BacktestError(f"cannot reach the Dask scheduler at {address}: {exc.strerror or exc}") from None


class DaskRunner:
    """Sends trials to an existing Dask distributed cluster at ``address``.

    The plan and the market data are scattered to every worker once; each
    trial's task names them as arguments, so nothing big travels per trial.
    A trial on a worker that dies is rescheduled by the scheduler; one that
    the scheduler gives up on (KilledWorker) is submitted again here.
    """

    def __init__(
        self,
        plan: Plan | None,
        data: MarketData,
        address: str,
        warn: Callable[[str], object] | None = None,
        connect_timeout: int = 20,
    ) -> None:
        self.plan = plan
        self.data = data
        self.address = address
        self.warn = warn or (lambda text: sys.stderr.write(text + "\n"))
        self.connect_timeout = connect_timeout
        self.client: Any = None  # a distributed.Client once connected
        self.shared: Any = None  # the scattered (plan, data) futures
        self.set_up = False  # the worker plugin (dask_worker.TrialWorkerSetup) is registered
        self.ending: threading.Thread | None = None  # the session stop() ends, until close() joins it
        self.early = _take_early(address)  # the connection warm_dask() started, until run() adopts it
        self.early_plan = plan  # the plan that connection scatters
        if self.early is not None:
            self.early.share(plan, data)

    def stop(self) -> None:
        """The trials are over: the session ends on a thread (the workers end their trial processes
        as the plugin is unregistered, 0.1 s on 8 workers) while the driver writes the files that
        need no page; close() waits for it. The cluster's workers outlive the sweep."""
        if self.early is not None or self.client is None:
            self.close()
            return
        client, registered = self.client, self.set_up
        self.client, self.set_up = None, False
        self.ending = threading.Thread(
            target=_end_session, args=(client, registered), name="wq-sweep-session-end", daemon=True
        )
        self.ending.start()

    def _join_ending(self) -> None:
        ending, self.ending = self.ending, None
        if ending is not None:
            ending.join()

    def close(self, kill: bool = False) -> None:
        self._join_ending()
        if self.early is not None:  # never run (nothing left to run): its trial processes end
            early, self.early = self.early, None
            early.give_up()
        if self.client is not None:
            _end_session(self.client, self.set_up)
            self.client = None
            self.set_up = False

    def use_plan(self, plan: Plan) -> None:
        """Runs the next tasks under another plan; the scattered data stays where it is."""
        if plan != self.plan:
            self.plan = plan
            if self.shared is not None:
                self._share_plan(self.client)

    def _share_plan(self, client: "Client") -> None:
        """Scatters the current plan to every worker in place of the one shared with the data."""
        self.shared = (client.scatter(packed(self.plan), broadcast=True, hash=False), self.shared[1])

    def _client(self) -> "Client":
        if self.early is not None:
            early, self.early = self.early, None
            client, self.set_up, self.shared = early.adopt()
            if client is not None:
                if self.shared is not None and self.plan != self.early_plan:  # use_plan() came meanwhile
                    self._share_plan(client)
                return client
        try:
            from distributed import Client
        except ImportError:
            raise BacktestError("--scheduler needs dask and distributed: pip install 'wq-backtest[cluster]'") from None
        probe(self.address)
        try:
            return Client(self.address, timeout=self.connect_timeout, set_as_default=False)
        except (OSError, TimeoutError) as exc:
            raise BacktestError(f"cannot reach the Dask scheduler at {self.address}: {exc}") from None

    def run(self, tasks: Sequence[Task], on_done: OnDone) -> None:
        if not tasks:
            return
        from distributed import as_completed as dask_completed
        from distributed.scheduler import KilledWorker

        from .dask_worker import run_task

        self._join_ending()  # a session stop() ended is over before another one starts
        if self.client is None:
            self.client = self._client()
        client = self.client
        registering = None
        if not self.set_up:
            from .dask_worker import TrialWorkerSetup

            # The workers start their trial processes while the data is scattered.
            registering = threading.Thread(
                target=client.register_plugin, args=(TrialWorkerSetup(),), name="wq-sweep-plugin", daemon=True
            )
            registering.start()
            self.set_up = True
        try:
            if self.shared is None:
                if not client.scheduler_info().get("workers"):
                    client.wait_for_workers(1, timeout=self.connect_timeout)
                self.shared = tuple(client.scatter([packed(self.plan), packed(self.data)], broadcast=True, hash=False))
            if registering is not None:
                registering.join()
            plan, data = self.shared
            attempts: dict[tuple[str, Phase], int] = {}
            by_key: dict[str, Task] = {}

            def key_of(task: Task) -> str:
                attempt = attempts.get((task.key, task.phase), 0)
                attempts[(task.key, task.phase)] = attempt + 1
                return _task_key(task, attempt)

            def submit(task: Task) -> "Future":
                future = client.submit(run_task, plan, data, packed(task), key=key_of(task), pure=False)
                by_key[future.key] = task
                return future

            # The first tasks go in one graph. The scheduler queues the tasks of a group larger than
            # twice the cluster's threads and hands them out as threads come free; the first tasks of
            # a group submitted one by one are below that size when each arrives, so each was placed
            # on a worker at once, and one worker was sometimes given a dozen of them (seen with 8
            # workers: the others idle for the last half of the sweep).
            keys = [key_of(t) for t in tasks]
            packed_tasks = [packed(t) for t in tasks]
            first = client.map(run_task, [plan] * len(tasks), [data] * len(tasks), packed_tasks, key=keys, pure=False)
            by_key.update(zip(keys, tasks))
            stream = dask_completed(first, loop=client.loop)
            for future in stream:
                task = by_key.pop(future.key)
                try:
                    outcome = future.result()
                except KilledWorker:
                    if attempts[(task.key, task.phase)] > MAX_RESUBMITS:
                        raise BacktestError(
                            f"trial {task.number} killed {MAX_RESUBMITS + 1} workers; "
                            f"rerun the command to resume the others"
                        ) from None
                    self.warn(f"wq-backtest sweep: trial {task.number} lost with its worker; submitting it again")
                    stream.add(submit(task))
                    continue
                for ready in on_done(outcome) or ():
                    stream.add(submit(ready))
        except TimeoutError as exc:
            raise BacktestError(f"the Dask cluster at {self.address} has no workers: {exc}") from None
