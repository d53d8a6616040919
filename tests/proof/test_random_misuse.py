"""Random misuse from Python never takes the process down.

Each seed runs random_misuse.py in a process of its own: strategies built
with odd settings and engines, then random callbacks, junk fields, deleted
fields and replaced engine names. Every exception is allowed; a crash, an
abort or a hang is the failure. The callbacks that returned normally show
the run reached the strategy's real paths and did not fail at the first step.

A fault this finds is reproduced by running the program with the failing seed.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from waiting import seconds

PROGRAM = Path(__file__).with_name("random_misuse.py")


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_misuse_ends_normally(seed):
    done = subprocess.run(
        [sys.executable, str(PROGRAM), str(seed)], capture_output=True, text=True, timeout=seconds(300)
    )
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    returned, engine = seen["returned"], seen["engine"]
    # The bar and tick paths ran to their end many times, each with the state the steps before left,
    # and orders reached the engine.
    assert returned["on_bar"] > 100 and returned["on_tick"] > 100, seen
    assert all(count > 0 for count in returned.values()), seen
    assert engine.get("send_order", 0) > 0, seen
