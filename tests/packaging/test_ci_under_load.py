"""scripts/ci-under-load.sh: .ci/run beside a busy process per core but three, its exit status
passed on, and no busy process left behind, also after Ctrl-C.

Run on a copy of the script beside a stand-in .ci/run that says it started, then exits with a
given status or waits to be interrupted.
"""

import os
import shutil
import signal
import subprocess

import psutil
import pytest
from packaging_support import ROOT, user_env
from waiting import seconds, wait_until

STAND_IN = """#!/usr/bin/env bash
echo started
[ "$1" = wait ] && exec sleep 600
exit "$1"
"""


@pytest.fixture
def checkout(tmp_path):
    (tmp_path / "scripts").mkdir()
    (tmp_path / ".ci").mkdir()
    shutil.copy(ROOT / "scripts" / "ci-under-load.sh", tmp_path / "scripts" / "ci-under-load.sh")
    (tmp_path / ".ci" / "run").write_text(STAND_IN, encoding="utf-8")
    return tmp_path


def _start(checkout, *args):
    # A session of its own, as a terminal's foreground job is: Ctrl-C reaches all of its group.
    return subprocess.Popen(
        ["bash", str(checkout / "scripts" / "ci-under-load.sh"), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=user_env(),
        start_new_session=True,
    )


def _spinners(script):
    # Every spinner has been forked once .ci/run has printed, but a child may not have reached its
    # exec yet (its name still the script's "bash"): wait for all of them to be spinning.
    busy = (os.cpu_count() or 1) - 3

    def spinning():
        found = [p for p in psutil.Process(script.pid).children() if p.name() in ("sh", "nice")]
        return found if len(found) == busy else None

    return wait_until(spinning, f"{busy} busy processes beside .ci/run", base=20)


@pytest.mark.parametrize("status", [0, 3])
def test_the_status_is_that_of_the_run_and_the_line_says_how_many_busy_processes(checkout, status):
    script = _start(checkout, str(status))
    try:
        printed, err = script.communicate(timeout=seconds(60))
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
    assert script.returncode == status, err
    assert printed == "started\n"
    busy = max(0, (os.cpu_count() or 1) - 3)
    assert f"==> ci-under-load: {busy} busy processes beside .ci/run" in err


# Ctrl-C and a SIGTERM to the whole group end .ci/run and then the script through its trap; a
# script killed outright has no trap, and its spinners see it gone.
@pytest.mark.parametrize("signame, code", [("SIGINT", 130), ("SIGTERM", 143), ("SIGKILL", -signal.SIGKILL)])
def test_an_interrupted_run_leaves_no_busy_process(checkout, signame, code):
    if (os.cpu_count() or 1) <= 3:
        pytest.skip("no busy process on a machine of three cores or fewer")
    script = _start(checkout, "wait")
    spinners = []
    try:
        assert script.stdout.readline() == "started\n"  # the spinners are started before .ci/run
        spinners = _spinners(script)
        if signame == "SIGKILL":
            os.kill(script.pid, signal.SIGKILL)  # the script alone; .ci/run's stand-in is ended below
            script.wait(timeout=seconds(60))
            err = ""
        else:
            os.killpg(script.pid, getattr(signal, signame))
            _, err = script.communicate(timeout=seconds(60))
        assert script.returncode == code, err
        # Before the group is cleared below: the spinners must have ended by themselves.
        _, alive = psutil.wait_procs(spinners, timeout=seconds(10))
        assert alive == [], alive
    finally:
        try:
            os.killpg(script.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        script.wait()
