"""Fixtures for the sweep tests: a small tick file, the sweep command in-process, one uninterrupted reference."""

import os
import signal

import pytest
from sweep_helpers import SLOW, SLOW_TRIALS, comparable, read_results, start_sweep, write_ticks
from waiting import seconds
from wq_backtest.cli import main as cli_main


@pytest.fixture(scope="session")
def tick_file(tmp_path_factory):
    return write_ticks(tmp_path_factory.mktemp("data") / "ticks.csv")


@pytest.fixture(scope="session")
def slow_reference(tmp_path_factory, tick_file):
    """results.csv rows (without run columns) of the SLOW grid run once, locally, never interrupted."""
    out = tmp_path_factory.mktemp("reference")
    child = start_sweep("--data", tick_file, *SLOW, "--workers", "4", "--out", out, "--no-progress")
    try:
        _, err = child.communicate(timeout=seconds(120))
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 0, err
    rows = read_results(out / "results.csv")
    assert len(rows) == SLOW_TRIALS and all(r["status"] == "ok" for r in rows)
    return comparable(rows)


@pytest.fixture
def sweep(capsys):
    """sweep(*args) -> (exit status, stdout, stderr) of wq-backtest sweep run in this process."""

    def run(*args):
        code = cli_main(["sweep", *(str(a) for a in args)])
        captured = capsys.readouterr()
        return code, captured.out, captured.err

    return run
