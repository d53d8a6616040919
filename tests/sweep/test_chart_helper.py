"""The sweep's chart helper process seen from its driver: a job sent while the helper still warms is
taken at once, a job that fails in the helper or a helper that is gone leaves the job to the driver,
and nothing is left running. Each case runs in a fresh interpreter of one thread, the only kind of
driver that forks a helper."""

import json
import os
import subprocess
import sys

import pytest
from waiting import seconds, wait_until

PRELUDE = """
import json, os, sys, time
from pathlib import Path
from wq_backtest.sweep.chart_helper import ChartHelper

MARK = Path(sys.argv[1])
LIMIT = float(sys.argv[2])  # a minute on an idle machine, scaled to this one
seen = {}

def until(check):
    # A limit: a driver stuck on the hand-off must not hang the test, it shows as "never".
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        if check():
            return "seen"
        time.sleep(0.1)
    return "never"

def wait_for_mark(pending):
    # The helper warms until the driver marks that it sent its job, then until it is told so.
    seen["mark"] = until(MARK.exists)
    seen["pending"] = until(pending)

def what_the_warming_saw(payload):
    return seen.get("mark"), seen.get("pending"), len(payload)

def fails(text):
    raise ValueError(f"{text} in {os.getpid()}")

def pid_of(_):
    return os.getpid()

def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True
"""

CASES = {
    # Well over what a pipe holds, sent while the helper waits for the mark that follows the send.
    "sent while warming": """
helper = ChartHelper(wait_for_mark)
assert helper.running
result = helper.submit(what_the_warming_saw, "x" * 4_000_000)
MARK.touch()
report = {"result": list(result()), "pid": helper.pid}
helper.close()
""",
    "a failed job": """
MARK.touch()
helper = ChartHelper(wait_for_mark)
assert helper.running
where = helper.submit(pid_of, None)
failing = helper.submit(fails, "boom")
report = {"helper_pid": where(), "pid": helper.pid, "driver": os.getpid()}
try:
    failing()
except ValueError as exc:
    report["raised"] = str(exc)
helper.close()
""",
    "a killed helper": """
MARK.touch()
helper = ChartHelper(wait_for_mark)
assert helper.running
pid = helper.pid
os.kill(pid, 9)
while alive(pid):
    time.sleep(0.05)
report = {"ran_in": helper.submit(pid_of, None)(), "driver": os.getpid(), "pid": pid, "running": helper.running}
helper.close()
""",
}


def _run(case: str, tmp_path) -> dict:
    script = PRELUDE + CASES[case] + "\nprint(json.dumps(report))\n"
    done = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "mark"), str(seconds(60))],
        capture_output=True,
        text=True,
        timeout=seconds(180),
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def _gone(pid: int) -> bool:
    """True once the process has left (a zombie of another parent counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def _wait_gone(pid: int) -> bool:
    """A poll: the process is not this one's child, so there is nothing to wait on."""
    wait_until(lambda: _gone(pid), f"process {pid} still running", base=10)
    return True


pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="the helper is a forked process")


def test_a_job_sent_while_the_helper_warms_is_taken_at_once(tmp_path):
    report = _run("sent while warming", tmp_path)
    # The driver marked the send before the helper had finished warming, the warming was told that the
    # job waits, and the job came through whole.
    assert report["result"] == ["seen", "seen", 4_000_000]
    assert _wait_gone(report["pid"])


def test_a_job_that_fails_in_the_helper_runs_again_in_the_driver_and_raises_there(tmp_path):
    report = _run("a failed job", tmp_path)
    assert report["helper_pid"] == report["pid"] != report["driver"]
    assert report["raised"] == f"boom in {report['driver']}"
    assert _wait_gone(report["pid"])


def test_a_helper_that_is_gone_leaves_its_jobs_to_the_driver(tmp_path):
    report = _run("a killed helper", tmp_path)
    assert report["ran_in"] == report["driver"] and report["running"] is False
