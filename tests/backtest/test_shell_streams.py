"""The shell's conventions, through real wq-backtest processes: a reader that goes away ends the command
quietly with status 141, stdout on a full disk or closed is one line and status 1, and an output file that
cannot be written is one line naming it, with status 1."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sweep"))  # the sweep tests' tick files

from sweep_helpers import write_ticks  # noqa: E402


@pytest.fixture(scope="module")
def ticks(tmp_path_factory):
    """Fourteen weekdays of ticks: enough for a walk-forward of two windows."""
    return write_ticks(tmp_path_factory.mktemp("data") / "ticks.csv", days=14)


def command_line(kind, ticks, out):
    """wq-backtest's arguments for a run of ``kind`` (a run, a sweep, a walk-forward) into ``out``."""
    if kind == "run":
        return ["--data", ticks, "--out", out, "--no-chart"]
    grid = ["--data", ticks, "--vary", "WQ1=3,4", "--workers", "1", "--out", out, "--no-progress"]
    if kind == "sweep":
        return ["sweep", *grid, "--reports", "0"]
    return ["walkforward", *grid, "--train", "4", "--test", "3", "--history-days", "3"]


def start(args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", "wq_backtest", *map(str, args)], stderr=subprocess.PIPE, **kwargs)


RECORDS = {"run": "summary.json", "sweep": "best.json", "walkforward": "walkforward.json"}


def assert_complete(out, kind):
    """The folder holds a finished run: the record of its files, and its JSON record read back."""
    assert (out / ".wq-backtest-output").read_text(encoding="utf-8").strip()
    assert json.loads((out / RECORDS[kind]).read_bytes())


@pytest.mark.parametrize(
    "args",
    [["--help"], ["sweep", "--help"], ["walkforward", "--help"], "run", "sweep", "walkforward"],
    ids=["help", "sweep-help", "walkforward-help", "run", "sweep", "walkforward"],
)
def test_a_reader_that_goes_away_ends_the_command_quietly_with_141(ticks, tmp_path, args):
    """The reader of stdout has closed its end before the command prints (`| head -1` once head has its
    line): no traceback, no "Exception ignored", status 141, and a run's folder complete."""
    out = tmp_path / "out"
    if isinstance(args, str):
        args = command_line(args, ticks, out)
    reader, writer = os.pipe()
    os.close(reader)
    try:
        child = start(args, stdout=writer)
    finally:
        os.close(writer)
    _, err = child.communicate(timeout=600)
    assert child.returncode == 141, err
    assert b"Traceback" not in err and b"Exception ignored" not in err and b"Broken pipe" not in err, err
    if "--help" not in args:
        assert_complete(out, args[0] if args[0] in RECORDS else "run")


@pytest.mark.parametrize("kind", ["help", "run", "sweep", "walkforward"])
@pytest.mark.parametrize(
    "stdout, reason", [("full", "No space left on device"), ("closed", "Bad file descriptor")], ids=["full", "closed"]
)
def test_stdout_on_a_full_disk_or_closed_is_one_line_and_exit_1(ticks, tmp_path, kind, stdout, reason):
    out = tmp_path / "out"
    args = ["--help"] if kind == "help" else command_line(kind, ticks, out)
    name = "wq-backtest" if kind in ("help", "run") else f"wq-backtest {kind}"
    if stdout == "full":
        with open("/dev/full", "wb") as full:
            child = start(args, stdout=full)
    else:  # the shell's `>&-`
        closing = 'exec "$0" -m wq_backtest "$@" >&-'
        child = subprocess.Popen(["/bin/sh", "-c", closing, sys.executable, *map(str, args)], stderr=subprocess.PIPE)
    _, err = child.communicate(timeout=600)
    lines = err.decode().splitlines()
    assert child.returncode == 1, err
    assert lines[-1] == f"{name}: error: cannot write to <stdout>: {reason}"
    assert "Traceback" not in err.decode() and "Exception ignored" not in err.decode()
    if kind != "help":
        assert_complete(out, kind)  # the summary is printed after the folder is in place


OUTPUT_NAMES = {
    "run": {
        "plotly.min.js",
        "report.html",
        "trades.csv",
        "round_trips.csv",
        "daily.csv",
        "summary.json",
        "log.txt",
        "variables.csv",
    },
    "sweep": {"plotly.min.js", "report.html", "results.csv", "best.json", "heatmap.png", "summary.json"},
    "walkforward": {
        "plotly.min.js",
        "report.html",
        "oos-report.html",
        "windows.csv",
        "walkforward.json",
        "trades.csv",
        "daily.csv",
    },
}


@pytest.mark.parametrize("kind", ["run", "sweep", "walkforward"])
def test_an_output_file_that_cannot_grow_is_one_line_naming_it_and_exit_1(ticks, tmp_path, kind):
    """A file size limit stands in for a full disk: every write past 1 MiB fails (EFBIG, as ENOSPC would)."""
    out = tmp_path / "out"
    args = command_line(kind, ticks, out)
    limited = 'trap \'\' XFSZ; ulimit -f 1024; exec "$0" -m wq_backtest "$@"'
    child = subprocess.run(
        ["/bin/sh", "-c", limited, sys.executable, *map(str, args)], capture_output=True, text=True, timeout=600
    )
    name = "wq-backtest" if kind == "run" else f"wq-backtest {kind}"
    lines = child.stderr.splitlines()
    assert child.returncode == 1, child.stderr
    assert "Traceback" not in child.stderr
    prefix = f"{name}: error: cannot write {out}{os.sep}"
    assert lines[-1].startswith(prefix), lines[-1]
    named = lines[-1][len(prefix) :].split(":")[0]
    assert named in OUTPUT_NAMES[kind]
    assert "File too large" in lines[-1]
    if kind == "run":
        assert not out.exists()  # a new folder: nothing is claimed as a finished run
