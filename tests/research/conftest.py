"""Fixtures of the walk-forward tests: a tick file of fourteen trading days, the command in-process."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sweep"))  # the sweep tests' helpers

from sweep_helpers import write_ticks  # noqa: E402
from wq_backtest.cli import main as cli_main  # noqa: E402


@pytest.fixture(scope="session")
def long_ticks(tmp_path_factory):
    """Fourteen weekdays of 40 minutes of ticks a second apart, from 2024-03-04."""
    return write_ticks(tmp_path_factory.mktemp("data") / "ticks14.csv", days=14)


@pytest.fixture
def walkforward(capsys):
    """walkforward(*args) -> (exit status, stdout, stderr) of wq-backtest walkforward run in this process."""

    def run(*args):
        code = cli_main(["walkforward", *(str(a) for a in args)])
        captured = capsys.readouterr()
        return code, captured.out, captured.err

    return run


@pytest.fixture
def sweep(capsys):
    """sweep(*args) -> (exit status, stdout, stderr) of wq-backtest sweep run in this process."""

    def run(*args):
        code = cli_main(["sweep", *(str(a) for a in args)])
        captured = capsys.readouterr()
        return code, captured.out, captured.err

    return run
