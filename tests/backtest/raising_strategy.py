"""A strategy for backtester tests that raises in on_tick at a chosen tick."""

import os
import signal
import sys

from orvan_ctastrategy.qmr import CtaTemplate


def _sigint(text):
    """What a user's Ctrl-C does: the process gets SIGINT while the strategy runs."""
    os.kill(os.getpid(), signal.SIGINT)
    return RuntimeError("SIGINT was not delivered")


def _sigterm(text):
    os.kill(os.getpid(), signal.SIGTERM)
    return RuntimeError("SIGTERM was not delivered")


def _sighup(text):
    os.kill(os.getpid(), signal.SIGHUP)
    return RuntimeError("SIGHUP was not delivered")


def _sigkill(text):
    """A run killed outright (the machine out of memory, kill -9): nothing of it runs after this."""
    os.kill(os.getpid(), signal.SIGKILL)
    return RuntimeError("SIGKILL was not delivered")


def _exit(text):
    sys.exit(0)


ERRORS = {
    "ZeroDivisionError": ZeroDivisionError,
    "KeyboardInterrupt": KeyboardInterrupt,
    "SIGINT": _sigint,
    "SIGTERM": _sigterm,
    "SIGHUP": _sighup,
    "SIGKILL": _sigkill,
    "SystemExit": _exit,
    "GeneratorExit": GeneratorExit,
}


class RaisingStrategy(CtaTemplate):
    author = "tests"
    raise_at: int = 3
    error: str = "ZeroDivisionError"
    parameters = ["raise_at", "error"]
    variables = []

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        super().__init__(cta_engine, strategy_name, vt_symbol, setting)
        self.ticks_seen = 0

    def on_init(self):
        pass

    def on_start(self):
        self.trading = True

    def on_tick(self, tick):
        if self.ticks_seen == self.raise_at:
            raise ERRORS[self.error](f"tick {self.ticks_seen} is the one")
        self.ticks_seen += 1
