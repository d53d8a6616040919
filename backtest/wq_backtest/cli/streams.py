"""The terminal streams of a command, held to the shell's conventions.

A reader that goes away (``wq-backtest | head -1``) ends the command quietly with status 141
(128 + SIGPIPE, what the shell shows for a program SIGPIPE ended); any other failure to write
stdout (a full disk, a closed descriptor) is one line on stderr and status 1. Either way the
output folder is as the run left it: complete once a run printed anything, since the summary is
printed after the folder is in place, and as it was before when the run stops earlier.
"""

import errno
import os
import signal
import sys
from typing import Any, TextIO, cast

EXIT_WRITE_FAILED = 1
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE
STDOUT = "<stdout>"
STDERR = "<stderr>"


class StreamFailed(BaseException):
    """Writing to stdout or stderr failed.

    A BaseException, like KeyboardInterrupt, so that no ``except Exception`` around a strategy call
    or a trial takes it for a failure of that code; the clean-up on the way out still runs.
    """

    def __init__(self, name: str, error: OSError) -> None:
        self.name = name
        self.error = error
        super().__init__(name, error)

    @property
    def reader_gone(self) -> bool:
        return self.error.errno == errno.EPIPE


class GuardedStream:
    """A text stream whose write and flush errors come out as StreamFailed naming the stream.

    ``stream`` None stands for a descriptor that was closed when the program started: every write fails
    as a write to a closed descriptor would.
    """

    def __init__(self, stream: Any, name: str) -> None:
        self.stream = stream
        self.name = name

    def write(self, text: str) -> int:
        if self.stream is None:
            raise StreamFailed(self.name, OSError(errno.EBADF, os.strerror(errno.EBADF)))
        try:
            return self.stream.write(text)
        except OSError as exc:
            raise StreamFailed(self.name, exc) from None

    def flush(self) -> None:
        if self.stream is None:
            return
        try:
            self.stream.flush()
        except OSError as exc:
            raise StreamFailed(self.name, exc) from None
        except ValueError:  # closed by the caller: nothing is left to flush
            pass

    def __getattr__(self, name: str) -> Any:
        return getattr(self.stream, name)


def guarded(stream: Any, name: str) -> TextIO:
    return cast(TextIO, GuardedStream(stream, name))


def fill_closed_descriptors() -> None:
    """Opens /dev/null on stdin, stdout and stderr where they were closed (``wq-backtest >&-``).

    Otherwise the first file the run opens gets the number 1 or 2, and whatever writes to "stdout"
    (a library, a worker process that inherits it) writes into that file: a journal or a report.
    """
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


def silence(stream: TextIO | None) -> None:
    """Points the descriptor under a failed stream at /dev/null, so that the interpreter's flush of
    what is still buffered, at exit, neither fails again nor prints "Exception ignored"."""
    if stream is None or stream not in (sys.__stdout__, sys.__stderr__, sys.stdout, sys.stderr):
        return
    try:
        fd = stream.fileno()
    except (OSError, ValueError):
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, fd)
    finally:
        os.close(null)


def write_failed(exc: StreamFailed, name: str, out: TextIO, err: TextIO) -> int:
    """The end of a command whose stdout or stderr could not be written; returns the exit status."""
    failed = out if exc.name == STDOUT else err
    silence(getattr(failed, "stream", failed))
    if exc.reader_gone:
        return EXIT_BROKEN_PIPE
    if exc.name == STDOUT:
        reason = exc.error.strerror or str(exc.error)
        try:
            err.write(f"{name}: error: cannot write to {STDOUT}: {reason}\n")
            err.flush()
        except StreamFailed:
            silence(getattr(err, "stream", err))
    return EXIT_WRITE_FAILED
