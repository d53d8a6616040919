"""How long a test waits, on a machine that may be busy.

A test waits on an event where it can (a process exiting, a line on a pipe). Where it has to look
again and again (a row in a journal, a process gone that is not its child), or gives a child a
timeout, the time allowed is a base that is ample on an idle machine times a scale: the
WQ_TEST_TIME_SCALE environment variable, else 3, times how far the machine is loaded beyond its
cores (its load average over the last minute per core, when above 1), read when the wait starts.
The base is never what the test expects to take; it only bounds how long a fault takes to show.
"""

import os
import time
from collections.abc import Callable
from typing import TypeVar

T = TypeVar("T")

DEFAULT_SCALE = 3.0


def scale() -> float:
    """The factor every base time is multiplied by, as the machine is now."""
    setting = os.environ.get("WQ_TEST_TIME_SCALE")
    factor = float(setting) if setting else DEFAULT_SCALE
    try:
        load = os.getloadavg()[0] / (os.cpu_count() or 1)
    except OSError:  # no load average on this system
        load = 1.0
    return factor * max(1.0, load)


def seconds(base: float) -> float:
    """A timeout of ``base`` seconds on an idle machine, scaled to this one."""
    return base * scale()


def wait_until(condition: Callable[[], T], what: str, base: float = 30.0, interval: float = 0.02) -> T:
    """Calls ``condition`` until it returns something true and returns that; fails the test with
    ``what`` if that takes longer than ``seconds(base)``."""
    allowed = seconds(base)
    deadline = time.monotonic() + allowed
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"{what} (waited {allowed:.0f} s)"
        time.sleep(interval)
