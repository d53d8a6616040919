"""How a walk-forward ends: stopped by a signal in the middle of a trial that never returns, with the
sweep's exit status and line, nothing left running and its journals resumable."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from sweep_helpers import child_env, journal_count, write_ticks

# What the command line answers each signal with, as for a sweep (cli/__init__.py).
ENDINGS = {
    "SIGINT": (130, "wq-backtest walkforward: interrupted; "),
    "SIGTERM": (128 + signal.SIGTERM, f"wq-backtest walkforward: ended by signal {int(signal.SIGTERM)}; "),
    "SIGHUP": (128 + signal.SIGHUP, f"wq-backtest walkforward: ended by signal {int(signal.SIGHUP)}; "),
}
RESUME = "finished trials are in the journals, run the same command to resume"

# WQ1=4 spins in on_bar until the gate file exists, after leaving its process id in the marks folder.
LOOPING = textwrap.dedent(
    """
    import os
    from pathlib import Path

    from wq_minute_ib import WQibMinute


    class LoopingOnWQ1Is4(WQibMinute):
        def on_bar(self, bar):
            if self.WQ1 == 4:
                marks = Path(os.environ["WQ_TEST_MARKS"])
                (marks / str(os.getpid())).touch()
                while not (marks / "gate").exists():
                    pass
            super().on_bar(bar)
    """
)


def _children(pid):
    """The process ids below ``pid`` (recursively), read from /proc."""
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    return found + [grandchild for child in found for grandchild in _children(child)]


def _alive(pid):
    """True while ``pid`` runs (a zombie, waiting for its parent to reap it, has ended)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def _wait_for(condition, child, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        assert child.poll() is None, child.communicate()[1]
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


@pytest.fixture(scope="module")
def ticks(tmp_path_factory):
    return write_ticks(tmp_path_factory.mktemp("data") / "ticks10.csv", days=10, minutes=20)


@pytest.mark.parametrize("signame", sorted(ENDINGS))
def test_a_signal_stops_a_trial_that_never_returns_and_the_journals_resume(ticks, tmp_path, signame):
    (tmp_path / "strategies").mkdir()
    (tmp_path / "strategies" / "looping.py").write_text(LOOPING, encoding="utf-8")
    marks = tmp_path / "marks"
    marks.mkdir()
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "strategies"), env["PYTHONPATH"]])
    env.update(WQ_TEST_MARKS=str(marks), WQ_BACKTEST_CACHE_DIR=str(tmp_path / "cache"))
    out = tmp_path / "wf"
    command = [
        sys.executable, "-m", "wq_backtest", "walkforward", "--data", str(ticks),
        "--strategy", "looping:LoopingOnWQ1Is4", "--vary", "WQ1=3,4", "--history-days", "2",
        "--train", "4", "--test", "2", "--workers", "2", "--out", str(out), "--no-progress",
    ]  # fmt: skip
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Both trials of the first window are under way: WQ1=3 journaled, WQ1=4 spinning.
        _wait_for(lambda: any(p.name.isdigit() for p in marks.iterdir()), child, "no trial started spinning")
        _wait_for(lambda: journal_count(out / "journal-window-001.sqlite") >= 1, child, "no trial was journaled")
        below = _children(child.pid)
        spinning = [int(p.name) for p in marks.iterdir() if p.name.isdigit()]
        assert set(spinning) <= set(below)
        os.kill(child.pid, getattr(signal, signame))  # the driver alone, as the sweep tests do
        try:
            _, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the walk-forward did not end on {signame}")
    finally:
        if child.poll() is None:
            for pid in [child.pid, *_children(child.pid)]:
                os.kill(pid, signal.SIGKILL)
            child.communicate()
    code, line = ENDINGS[signame]
    assert child.returncode == code, err
    assert err.strip().splitlines()[-1] == line + RESUME
    assert "Traceback" not in err
    deadline = time.monotonic() + 60  # they are killed, not asked: gone at once on an idle machine
    while any(_alive(pid) for pid in below) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [pid for pid in below if _alive(pid)] == []
    assert not (out / "windows.csv").exists()
    # The journals resume: with the gate open the same command finishes, the journaled trial kept.
    (marks / "gate").touch()
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    ran = done.stdout.splitlines()[1]
    windows = int(ran.split()[0]) // 2
    assert ran == f"{2 * windows} trial(s), {2 * windows - 1} run now, 1 from the journals"


def test_ctrl_c_stops_run_walk_forward_from_python_with_a_trial_that_never_returns(ticks, tmp_path):
    (tmp_path / "strategies").mkdir()
    (tmp_path / "strategies" / "looping.py").write_text(LOOPING, encoding="utf-8")
    marks = tmp_path / "marks"
    marks.mkdir()
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "strategies"), env["PYTHONPATH"]])
    env.update(WQ_TEST_MARKS=str(marks), WQ_BACKTEST_CACHE_DIR=str(tmp_path / "cache"))
    script = textwrap.dedent(
        f"""
        from wq_backtest.research.walkforward import run_walk_forward

        run_walk_forward({str(ticks)!r}, train=4, test=2, vary=["WQ1=3,4"], strategy="looping:LoopingOnWQ1Is4",
                         journal_folder={str(tmp_path / "journals")!r}, workers=2, cache_dir={str(tmp_path / "cache")!r})
        """
    )
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stderr=subprocess.PIPE, text=True)
    try:
        _wait_for(lambda: any(marks.iterdir()), child, "no trial started spinning")
        below = _children(child.pid)
        child.send_signal(signal.SIGINT)
        try:
            _, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("run_walk_forward did not end on SIGINT")
    finally:
        if child.poll() is None:
            for pid in [child.pid, *_children(child.pid)]:
                os.kill(pid, signal.SIGKILL)
            child.communicate()
    # Python ends on an uncaught KeyboardInterrupt by SIGINT, as a shell expects of a program it interrupted.
    assert child.returncode == -signal.SIGINT and err.strip().splitlines()[-1] == "KeyboardInterrupt", err
    deadline = time.monotonic() + 60
    while any(_alive(pid) for pid in below) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [pid for pid in below if _alive(pid)] == []
