"""The trial process beside a Dask worker (see dask_worker): reads the worker's messages from one pipe,
runs each trial and writes its outcome to the other.

    python -m wq_backtest.sweep.trial_process READ_FD WRITE_FD PARENT_PID

Messages (pickled, in order): ("path", sys.path of the worker), ("data", the
market data) whenever the data changes, ("trial", plan, task, worker name)
per trial; the data, the plan and the task come pickled once more, as the
driver sent them, so that the worker never opens them. Replies: ("ready", None) once its imports are done, then one per
trial: ("ok", TrialOutcome) or ("error", the exception the trial raised). It imports nothing of Dask, so that it starts
quickly and runs its trials with no other thread beside them.
"""

import os
import pickle
import select
import sys
from typing import Any

IDLE_SECONDS = 600


def send(fd: int, message: Any) -> None:
    """Writes one message: its length (8 bytes), then the pickle."""
    payload = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
    for part in (len(payload).to_bytes(8, "little"), payload):
        view = memoryview(part)
        while view:
            view = view[os.write(fd, view) :]


def _read_exactly(fd: int, size: int) -> bytes:
    parts = []
    while size:
        part = os.read(fd, min(size, 1 << 20))
        if not part:
            raise EOFError("the pipe closed")
        parts.append(part)
        size -= len(part)
    return b"".join(parts)


def receive(fd: int) -> Any:
    """Reads one message; EOFError when the other end has closed the pipe (or died).

    Nothing is read ahead of the message, so that select() on ``fd`` says
    whether the next one has come."""
    return pickle.loads(_read_exactly(fd, int.from_bytes(_read_exactly(fd, 8), "little")))


def waiting(fd: int, timeout: float) -> bool:
    """Whether a message (or the end of the pipe) is there to read within ``timeout`` seconds."""
    return bool(select.select([fd], [], [], timeout)[0])


def _serve(receiver: int, sender: int) -> None:
    from .trial import run_trial

    send(sender, ("ready", None))  # imported: trials may come
    data: Any = None  # the MarketData the worker sent
    while True:
        # A trial process left idle (its sweep's driver killed before it could end them) gives its
        # memory back after a while; the worker starts another when a task comes.
        if not waiting(receiver, IDLE_SECONDS):
            return
        try:
            message = receive(receiver)
        except EOFError:
            return
        if message[0] == "path":
            sys.path[:] = message[1]
            continue
        if message[0] == "data":
            data = message[1]
            continue
        _, plan, task, worker = message
        try:
            if isinstance(data, bytes):
                data = pickle.loads(data)
            reply: tuple[str, Any] = ("ok", run_trial(pickle.loads(plan), data, pickle.loads(task), worker=worker))
        except Exception as exc:  # noqa: BLE001 (handed to the task, which raises it on the worker)
            reply = ("error", exc)
        try:
            send(sender, reply)
        except (pickle.PicklingError, TypeError, AttributeError):  # an exception that does not pickle goes as its text
            send(sender, ("error", RuntimeError(str(reply[1]))))


def main(argv: list[str]) -> int:
    """Serves the worker until it closes the pipe (or dies: the parent-death signal ends this process)."""
    import signal

    from .lifetime import die_with_parent, keep_freed_memory

    receiver, sender, parent = (int(a) for a in argv)
    die_with_parent(parent)
    keep_freed_memory()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the worker answers Ctrl-C
    try:
        _serve(receiver, sender)
    except BrokenPipeError:  # the worker went away
        pass
    from .lifetime import end_leaving_threads

    end_leaving_threads(0)  # not waiting for a thread a strategy left behind
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
