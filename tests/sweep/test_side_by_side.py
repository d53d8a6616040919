"""Jobs run side by side in forked processes: results in order, errors raised in the driver, a dead
process's jobs run in the driver, nothing left running. In a fresh interpreter: a driver of one thread."""

import json
import subprocess
import sys

from waiting import seconds

SCRIPT = """
import json, multiprocessing, os
from wq_backtest.sweep.side_by_side import run_side_by_side

driver = os.getpid()

def where(i):
    return lambda: [i, os.getpid()]

def dies_unless_in_the_driver(i):
    def job():
        if os.getpid() != driver:
            os._exit(3)
        return [i, os.getpid()]
    return job

def fails():
    raise ValueError("boom")

report = {"driver": driver}
report["pool"] = run_side_by_side([where(i) for i in range(5)], 3)
report["one job"] = run_side_by_side([where(0)], 3)
report["one worker"] = run_side_by_side([where(0), where(1)], 1)
report["died"] = run_side_by_side([dies_unless_in_the_driver(i) for i in range(3)], 3)
try:
    run_side_by_side([where(0), fails, where(2)], 2)
except ValueError as exc:
    report["raised"] = str(exc)
report["left"] = len(multiprocessing.active_children())
print(json.dumps(report))
"""


def test_jobs_run_side_by_side_in_forked_processes_and_whatever_fails_shows_in_the_driver():
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=seconds(120))
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    driver = report["driver"]
    assert [i for i, _ in report["pool"]] == list(range(5))
    assert driver not in {pid for _, pid in report["pool"]}
    # One job, or one process: forked all the same, the strategy's code kept out of the driver.
    assert [i for i, _ in report["one job"]] == [0] and [i for i, _ in report["one worker"]] == [0, 1]
    assert driver not in {pid for _, pid in report["one job"] + report["one worker"]}
    assert len({pid for _, pid in report["one worker"]}) == 1
    assert report["died"] == [[0, driver], [1, driver], [2, driver]]
    assert report["raised"] == "boom"
    assert report["left"] == 0
