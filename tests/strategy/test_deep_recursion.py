"""A host or a subclass that calls the strategy back from inside one of its calls, without end: the
recursion stops with RecursionError, caught by the host, and the process lives on, at any recursion
limit and on a thread with a small stack.

Each case runs in two child processes (tests/strategy/recursion_child.py), one with the compiled
module and one with its plain-Python twin, side by side. The module must always end the recursion
with RecursionError; at limits where the count stops it long before the stack runs out, after the
same number of rounds as the twin. The twin itself runs out of C stack at high limits on 3.10,
where every Python frame takes C stack: there it may be killed by a signal, the module never.
"""

import json
import os
import resource
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from recursion_child import SHAPES
from waiting import seconds

CHILD = Path(__file__).with_name("recursion_child.py")
KIB = 1024

# (thread stack size, 0 for the main thread; recursion limit)
MAIN_THREAD = [pytest.param(0, limit, id=f"main-thread-{limit}") for limit in (1000, 5000, 10000, 20000, 30000)]
SMALL_STACKS = [
    pytest.param(size * KIB, limit, id=f"thread-{size}KiB-{limit}") for size, limit in ((256, 1000), (1024, 30000))
]
# Where the count ends the recursion far above the end of the main thread's stack (8 MiB), so the
# module goes exactly as deep as the twin: its calls count as the twin's Python frames do. From
# 3.12 they count against the interpreter's separate limit of nested C calls instead, which ends a
# recursion through them at a depth of its own. Under AddressSanitizer every C frame carries red
# zones: a round through the host's bar generator takes about 8 KiB of stack with the public
# lookups, so at a limit of 5000 the stack check can end the recursion a few rounds before the
# count does; only 1000 stays far above the floor there.
SANITIZED = "ASAN_OPTIONS" in os.environ
COUNT_STOPS_FIRST = ({(0, 1000)} if SANITIZED else {(0, 1000), (0, 5000)}) if sys.version_info < (3, 12) else set()


# The interpreter itself guards no C stack on 3.10; on later versions it still does not guard a
# thread's smaller stack against the host's and numpy's C frames between two Python calls, so the
# twin may die there. The module must raise wherever it runs.
def twin_may_crash(stack_size: int) -> bool:
    return sys.version_info < (3, 11) or stack_size != 0


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def start(implementation, shape, stack_size, limit):
    env = dict(os.environ)
    if implementation == "twin" and "ASAN_OPTIONS" in env:
        # Under the sanitized test run, the twin's stack overflow, expected on 3.10, stays a plain
        # signal instead of becoming a sanitizer report; the module's child keeps the full checks.
        env["ASAN_OPTIONS"] += ":handle_segv=0"
    return subprocess.Popen(
        [sys.executable, str(CHILD), implementation, shape, str(limit), str(stack_size)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=CHILD.parent,
        env=env,
        preexec_fn=no_core_files,
    )


def finish(child):
    out, err = child.communicate(timeout=seconds(120))
    return child.returncode, out, err


def report_of(returncode, out, err):
    assert returncode == 0, f"child ended with {returncode}\n{err[-3000:]}"
    return json.loads(out)


def assert_recursion_error(report):
    for key in ("caught", "caught_again"):
        assert report[key] is not None, f"the recursion ended without an exception ({key})"
        name, text = report[key]
        assert name == "RecursionError", (key, name, text)
        assert text.startswith("maximum recursion depth exceeded"), text
    # The first recursion left nothing behind: the second goes as deep, and a plain call still works.
    assert report["rounds_again"] == report["rounds"]
    assert report["rounds"] > 0
    assert report["plain_call"] == "ok"


@pytest.mark.parametrize("stack_size, limit", MAIN_THREAD + SMALL_STACKS)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_recursion_through_the_strategy_raises_recursion_error(shape, stack_size, limit):
    module_child = start("module", shape, stack_size, limit)
    twin_child = start("twin", shape, stack_size, limit)
    module = report_of(*finish(module_child))
    twin_returncode, twin_out, twin_err = finish(twin_child)

    assert_recursion_error(module)
    if twin_returncode < 0 and twin_may_crash(stack_size):
        assert twin_returncode == -signal.SIGSEGV, twin_err[-3000:]
        return
    twin = report_of(twin_returncode, twin_out, twin_err)
    assert_recursion_error(twin)
    if (stack_size, limit) in COUNT_STOPS_FIRST:
        assert module["rounds"] == twin["rounds"]
