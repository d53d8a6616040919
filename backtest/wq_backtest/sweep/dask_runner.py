"""Where trials run on a Dask distributed cluster: the runner, and the connection made early.

DaskRunner takes a list of Tasks and calls ``on_done(outcome)`` in the driver
process once per finished task, as the local pool does (local_pool.py). The
market data is scattered to every worker before the first trial. warm_dask
connects, and starts the workers' trial processes, while the driver is still
loading the data; the runner adopts that connection.
"""

import hashlib
import logging
import pickle
import socket
import sys
import threading
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from ..data.market_data import MarketData
from ..errors import BacktestError
from .local_pool import OnDone
from .trial import Plan, Task
from .trial_records import Phase

if TYPE_CHECKING:
    from distributed import Client, Future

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
        as the plugin is unregistered) while the driver writes the files that need no page; close()
        waits for it. The cluster's workers outlive the sweep."""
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
            # a group submitted one by one are below that size when each arrives, so each would be
            # placed on a worker at once, and one worker could be given many of them while the others
            # sat idle.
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
