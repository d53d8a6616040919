"""A host that runs strategies in subinterpreters, one after the other, keeps nothing of the ended ones.

Each round creates a subinterpreter, imports the module there, drives every
callback and ends the subinterpreter. The module's caches must hold nothing
of an interpreter after it ends (no descriptors, classes or engine formulas of
its own), so the process's resident memory stays flat over the rounds. numpy
refuses subinterpreters, so the rounds run on the fake host in its plain-Python
mode (tests/support/fake_host, ORVAN_FAKE_HOST=pure). The parent process of
this test never imports the module itself: the first subinterpreter is the one
that initialises it.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from waiting import seconds

import wq_minute_ib

HERE = Path(__file__).parent
FAKE_HOST = HERE.parent / "support" / "fake_host"
ROUND = HERE / "subinterpreter_round.py"
MODULE_DIR = Path(wq_minute_ib.__file__).parent
TWIN_DIR = HERE.parent / "twin"


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# Under AddressSanitizer freed memory waits in quarantine, so resident memory is not measured; fewer
# rounds still show that no round uses what an ended interpreter freed.
SANITIZED = under_address_sanitizer()
ROUNDS = 150 if SANITIZED else 1000
WARM_UP = 100
# 3.12 and 3.13 keep about 90 KiB of every ended subinterpreter, even of one that ran nothing; there
# the module's rounds are held against the same rounds of the plain-Python twin.
INTERPRETER_KEEPS_ENDED_ROUNDS = sys.version_info >= (3, 12)

DRIVER = """
    import json, sys, _testcapi
    code = open(sys.argv[1]).read()
    rounds, warm_up = int(sys.argv[2]), int(sys.argv[3])

    def resident_kib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

    failed, warm = [], None
    for n in range(rounds):
        if _testcapi.run_in_subinterp(code) != 0:
            failed.append(n)
        if n == warm_up - 1:
            warm = resident_kib()
    grown = resident_kib() - warm
    imported_here = "wq_minute_ib" in sys.modules
    exec(code, {"__name__": "__round__"})  # and once more in the main interpreter, after them all
    print(json.dumps({"failed": failed[:5], "grown_kib": grown, "imported_here": imported_here}))
"""


def run_rounds(module_name):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(FAKE_HOST), str(MODULE_DIR), str(TWIN_DIR)]))
    env["ORVAN_FAKE_HOST"] = "pure"
    env.pop("PYTHONSTARTUP", None)
    # -S: no site-packages (the fake host must be the only host), and a quicker subinterpreter.
    done = subprocess.run(
        [sys.executable, "-S", "-c", textwrap.dedent(DRIVER), str(ROUND), str(ROUNDS), str(WARM_UP), module_name],
        env=env,
        capture_output=True,
        text=True,
        timeout=seconds(240),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def test_rounds_of_subinterpreters_keep_resident_memory_flat():
    result = run_rounds("wq_minute_ib")
    assert result["failed"] == [], "rounds whose checks failed (see stderr of the subinterpreter)"
    assert result["imported_here"] is False
    if not SANITIZED:
        # Before the caches stopped owning what they found, each round kept ~100 KiB: ~90 MiB here.
        allowed_kib = 3 * 1024
        if INTERPRETER_KEEPS_ENDED_ROUNDS:
            twin = run_rounds("wq_minute_ib_twin")
            assert twin["failed"] == [] and twin["imported_here"] is False
            allowed_kib += twin["grown_kib"]
        assert result["grown_kib"] < allowed_kib, f"resident memory grew by {result['grown_kib']} KiB"
