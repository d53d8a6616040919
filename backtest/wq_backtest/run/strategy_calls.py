"""Calls into the strategy that turn what escapes them into StrategyError.

An exception a callback raises ends the run as a StrategyError naming the
callback and the time of the event. BacktestError passes unchanged: it comes
from the engine's own operations (a stop order, a bad load_bar) and already
says what was wrong in one line; so does a StrategyError from a callback
nested inside this one (on_bar under load_bar under on_init). SystemExit,
KeyboardInterrupt and every other BaseException are the strategy's failure
too, except a KeyboardInterrupt that a real SIGINT raised (WatchingInterrupts).
"""

import signal
import threading
from collections.abc import Callable
from types import FrameType
from typing import Any, Literal

from ..errors import BacktestError, StrategyError, Terminated

_signalled = False  # a SIGINT arrived while a run was watching for one


class WatchingInterrupts:
    """For the length of a run, tells the user's Ctrl-C from a KeyboardInterrupt the strategy raises.

    Anything a strategy raises, BaseExceptions included (sys.exit(0) is a
    SystemExit), ends the run as a StrategyError: a strategy cannot make a
    run end as if it had succeeded. The one exception is a real interrupt:
    while a run watches, the SIGINT handler notes that a signal came before
    raising, and that KeyboardInterrupt passes through as the user's.
    """

    def __enter__(self) -> "WatchingInterrupts":
        global _signalled
        _signalled = False
        self.previous: Callable[..., Any] | None = None
        if threading.current_thread() is threading.main_thread():
            handler = signal.getsignal(signal.SIGINT)
            if callable(handler):  # a Python handler (the default raises KeyboardInterrupt)
                self.previous = handler
                signal.signal(signal.SIGINT, self._on_sigint)
        return self

    def _on_sigint(self, signum: int, frame: FrameType | None) -> None:
        global _signalled
        _signalled = True
        if self.previous is not None:
            self.previous(signum, frame)

    def __exit__(self, *exc: object) -> Literal[False]:
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)
        return False


def passes_through(exc: BaseException) -> bool:
    """True for what a strategy callback may let out unchanged: the engine's own errors and a real Ctrl-C."""
    if isinstance(exc, (BacktestError, StrategyError, Terminated)):  # Terminated: a real SIGTERM or SIGHUP
        return True
    return isinstance(exc, KeyboardInterrupt) and _signalled


def call_strategy(name: str, moment: Any, function: Callable[..., Any], *args: Any) -> Any:
    try:
        return function(*args)
    except BaseException as exc:
        if passes_through(exc):
            raise
        raise StrategyError(name, moment, exc) from exc
