"""Errors the backtester reports to its user as one line of text."""

import os
from collections.abc import Collection
from types import FrameType
from typing import Any, Literal, NoReturn

SHOWN_CHARS = 40  # of a value quoted in an error line; a 9 MB field is not echoed whole


def shown(value: object, limit: int = SHOWN_CHARS) -> str:
    """repr() of a value for an error line, cut to about ``limit`` characters, with the full length said."""
    text = repr(value)
    if len(text) <= limit + 2:
        return text
    length = len(value) if isinstance(value, (str, bytes)) else len(text)
    return f"{text[:limit]}... ({length:,} characters)"


def names_note(names: Collection[object], limit: int = 200) -> str:
    """Column names for a note line, the whole list cut to about ``limit`` characters."""
    text = ", ".join(shown(n)[1:-1] if isinstance(n, str) else str(n) for n in names)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(names)} names)"


def display_path(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> str:
    """A path as text that can be written anywhere: bytes of a name that are not UTF-8 as \\xNN."""
    import os

    return os.fsencode(path).decode("utf-8", "backslashreplace")


def escaped(text: str) -> str:
    """The text with what UTF-8 cannot encode (lone surrogates) as \\uXXXX: fit for any file or terminal."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def exception_text(exc: BaseException) -> str:
    """str(exc) for a message: a stand-in when the exception's __str__ itself fails, lone surrogates escaped."""
    try:
        text = str(exc)
    except Exception:
        return f"<unprintable {type(exc).__name__}>"
    return escaped(text)


def one_line(text: object, limit: int = 2000) -> str:
    """The text as one line for the terminal: no line breaks, no unencodable characters, not endless."""
    text = " ".join(str(text).split())
    try:  # a file name that is not UTF-8: its bytes shown as \xNN
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "backslashreplace")
    text = raw.decode("utf-8", "backslashreplace")
    return text if len(text) <= limit else text[: limit - 3] + "..."


class BacktestError(Exception):
    """Bad input to a backtest: data, settings, options or strategy choice."""


class OutputError(Exception):
    """An output file that could not be written: a full disk, a file size limit, a failing device.

    Not bad input, so not a BacktestError: the command says which file in one line and exits with status 1.
    """


def output_error(exc: OSError, folder: "os.PathLike[str]", note: str = "") -> OutputError:
    """The one-line error of an output file that failed to be written into ``folder`` (or the folder
    staged for it): the file is named as it would be in ``folder``."""
    from pathlib import Path

    failed = failed_file(exc)
    if failed is None:
        where = f"into {display_path(folder)}"
    else:
        path = Path(os.fsdecode(failed))
        staged = path.parent.name == Path(folder).name or path.parent.name.startswith(f".{Path(folder).name}.")
        where = display_path(Path(folder) / path.name if staged else path)
    return OutputError(f"cannot write {where}: {exc.strerror or exc}{note}")


def failed_file(exc: OSError) -> "str | bytes | os.PathLike[str] | None":
    """The file an OSError is about: the destination of a copy (its second file), its own file, or else (a
    write or a close of an open file, which names none) the ``path`` of the innermost frame of its traceback
    that has one, the writer's argument."""
    if exc.filename2 is not None:
        return exc.filename2
    if exc.filename is not None:
        return exc.filename
    found = None
    tb = exc.__traceback__
    while tb is not None:
        value = tb.tb_frame.f_locals.get("path")
        if isinstance(value, (str, os.PathLike)):
            found = value
        tb = tb.tb_next
    return found


class DataError(BacktestError):
    """A market-data file that cannot be read as it stands.

    Carries the file, the line (1 is the header; None when the fault is not
    on one line) and the reason, and prints as "FILE: line N: REASON". A
    columnar file has no lines: there ``row`` (1 is the first data row) says
    where, and it prints as "FILE: row N: REASON".
    """

    def __init__(self, path: object, line: int | None, reason: object, row: int | None = None) -> None:
        self.path = str(path)
        self.line = line
        self.row = row
        self.reason = reason
        if line is not None:
            where = f"{self.path}: line {line}"
        elif row is not None:
            where = f"{self.path}: row {row}"
        else:
            where = self.path
        super().__init__(f"{where}: {reason}")


class SettingError(BacktestError):
    """A strategy setting or a backtest option that cannot be used."""


class StrategyError(Exception):
    """A strategy callback raised during a run.

    ``callback`` names the callback ("on_tick"), ``moment`` is the time of the
    event being handled (None when there is none) and ``original`` the
    exception the callback raised, which is also the __cause__.
    """

    def __init__(self, callback: str, moment: Any, original: BaseException) -> None:
        self.callback = callback
        self.moment = moment
        self.original = original
        super().__init__(callback, moment, original)

    def __str__(self) -> str:
        when = "" if self.moment is None else f" at {_time_text(self.moment)}"
        return f"{self.callback}{when}: {type(self.original).__name__}: {exception_text(self.original)}"


def _time_text(moment: Any) -> str:
    text = moment.isoformat(sep=" ", timespec="milliseconds") if hasattr(moment, "isoformat") else str(moment)
    return text


class Terminated(BaseException):
    """The process was asked to end by a signal (SIGTERM, SIGHUP); raised so that clean-up code runs.

    A BaseException, like KeyboardInterrupt, so that no ``except Exception`` takes it for a failure.
    """

    def __init__(self, signum: int) -> None:
        self.signum = signum
        super().__init__(signum)


class EndingSignals:
    """with EndingSignals(): SIGTERM and SIGHUP raise Terminated in the main thread, then the old handlers return."""

    NAMES = ("SIGTERM", "SIGHUP")

    def __enter__(self) -> "EndingSignals":
        import signal
        import threading

        self.previous = {}
        if threading.current_thread() is threading.main_thread():
            for name in self.NAMES:
                number = getattr(signal, name, None)
                if number is not None and signal.getsignal(number) == signal.SIG_DFL:
                    self.previous[number] = signal.signal(number, _raise_terminated)
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        import signal

        for number, handler in self.previous.items():
            signal.signal(number, handler)
        return False


def _raise_terminated(signum: int, frame: FrameType | None) -> NoReturn:
    raise Terminated(signum)


def tolerant_streams(*streams: object) -> None:
    """Lets a terminal stream write any text: a name that is not UTF-8 comes out escaped, not as a traceback."""
    for stream in streams:
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            try:
                reconfigure(errors="backslashreplace")
            except (ValueError, OSError):
                pass
