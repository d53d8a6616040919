"""A journal is kept for one version of the strategy's code: an edited strategy file is never served
the figures the old code made, for a sweep and a walk-forward alike."""

import os
import subprocess
import sys

import pytest
from sweep_helpers import HERE, read_results, write_ticks
from user_files_support import tree_hash

# The real strategy under a module of the test's own, so that the test can edit its file.
STRATEGY = """\
from wq_minute_ib import WQibMinute


class Edited(WQibMinute):
    pass
"""
# The same class after an edit that changes what it trades: it trades once its window is ready,
# only on every other bar.
EDITED = """\
from wq_minute_ib import WQibMinute


class Edited(WQibMinute):
    def on_bar(self, bar):
        self.seen = getattr(self, "seen", 0) + 1
        if self.seen % 2:
            super().on_bar(bar)
"""
GRID = ("--vary", "WQ1=3:4", "--vary", "WQ2=8")
COMMANDS = {
    "sweep": ("sweep", "--workers", "2"),
    "walkforward": ("walkforward", "--workers", "2", "--train", "4", "--test", "3", "--history-days", "3"),
}


@pytest.fixture(scope="module")
def ticks(tmp_path_factory):
    """Fourteen weekdays of ticks: room for a walk-forward's windows."""
    return write_ticks(tmp_path_factory.mktemp("data") / "ticks14.csv", days=14)


def _run(command, strategies, ticks, out, cache, *extra):
    """wq-backtest COMMAND on the test's strategy module in a fresh interpreter: (status, stdout, stderr)."""
    paths = [str(strategies), str(HERE), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths), WQ_BACKTEST_CACHE_DIR=str(cache))
    args = [*COMMANDS[command], "--data", ticks, "--strategy", "edited_strategy:Edited", *GRID]
    child = subprocess.run(
        [sys.executable, "-m", "wq_backtest", *map(str, args), "--no-progress", "--out", str(out), *map(str, extra)],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    return child.returncode, child.stdout, child.stderr


def _journals(out):
    return sorted(p for p in out.iterdir() if p.suffix == ".sqlite")


@pytest.mark.parametrize("command", COMMANDS)
def test_a_journal_made_by_other_strategy_code_is_refused_untouched(command, ticks, tmp_path):
    strategies = tmp_path / "strategies"
    strategies.mkdir()
    source = strategies / "edited_strategy.py"
    source.write_text(STRATEGY, encoding="utf-8")
    out, cache = tmp_path / "out", tmp_path / "cache"

    code, printed, err = _run(command, strategies, ticks, out, cache)
    assert code == 0, err
    journals = _journals(out)
    assert journals
    source.touch()  # the same bytes: the same code, served from the journal
    code, printed, err = _run(command, strategies, ticks, out, cache)
    assert code == 0 and "0 run now" in printed, err

    source.write_text(EDITED, encoding="utf-8")
    before = tree_hash(out)
    code, printed, err = _run(command, strategies, ticks, out, cache)
    assert (code, printed) == (2, "")
    assert err.count("\n") == 1 and "strategy's code changed" in err and "edited_strategy" in err
    assert "--out" in err and "--journal" in err
    assert tree_hash(out) == before  # the journals and the outputs are as the old code left them

    fresh = tmp_path / "fresh"
    code, printed, err = _run(command, strategies, ticks, fresh, cache)
    assert code == 0 and "0 from the journal" in printed, err
    old_rows = read_results(out / ("results.csv" if command == "sweep" else "windows.csv"))
    new_rows = read_results(fresh / ("results.csv" if command == "sweep" else "windows.csv"))
    assert old_rows != new_rows  # the edit changed the figures: serving the old ones would have been wrong


def test_a_journal_with_results_and_no_record_of_the_code_is_refused(sweep, tick_file, tmp_path):
    """A journal written before the code was recorded: its trials may be any code's, so they are not served."""
    import sqlite3

    small = ("--data", tick_file, *GRID, "--workers", "1", "--no-progress", "--cache-dir", tmp_path / "cache")
    out = tmp_path / "out"
    assert sweep(*small, "--out", out)[0] == 0
    db = sqlite3.connect(out / "journal.sqlite")
    db.execute("DELETE FROM meta WHERE key = 'code'")
    db.commit()
    db.close()
    before = tree_hash(out)
    code, printed, err = sweep(*small, "--out", out)
    assert (code, printed) == (2, "") and err.count("\n") == 1
    assert "does not record the strategy's code" in err and "--journal or --out" in err
    assert tree_hash(out) == before


def test_a_rebuilt_compiled_module_is_other_code(ticks, tmp_path):
    """The compiled strategy's shared library is part of its code: a changed build refuses the journal."""
    import shutil

    import wq_minute_ib

    modules = tmp_path / "modules"
    modules.mkdir()
    library = modules / os.path.basename(wq_minute_ib.__file__)
    shutil.copyfile(wq_minute_ib.__file__, library)
    (modules / "edited_strategy.py").write_text(STRATEGY, encoding="utf-8")
    out, cache = tmp_path / "out", tmp_path / "cache"
    code, printed, err = _run("sweep", modules, ticks, out, cache)
    assert code == 0, err
    with open(library, "ab") as f:  # another build of it: bytes after the sections, which the loader ignores
        f.write(b"\0" * 16)
    before = tree_hash(out)
    code, printed, err = _run("sweep", modules, ticks, out, cache)
    assert (code, printed) == (2, "") and err.count("\n") == 1
    assert "strategy's code changed" in err and "(wq_minute_ib)" in err
    assert tree_hash(out) == before


NOTEBOOK = """
import linecache, sys
from wq_backtest import BacktestError, load_market_data, run_sweep
from wq_minute_ib import WQibMinute

def cell(source, name):  # as a notebook runs a cell: compiled under a name, its lines kept for tracebacks
    linecache.cache[name] = (len(source), None, source.splitlines(True), name)
    exec(compile(source, name, "exec"), globals())

data, journal = load_market_data(sys.argv[1]), sys.argv[2]
for number, lots in enumerate((1, 1, 2)):
    cell(f"class Mine(WQibMinute):\\n    lots = {lots}\\n", f"<cell-{number}>")
    try:
        run_sweep(Mine, data, {"WQ1": [3, 4]}, journal=journal, workers=1)
        print("ran")
    except BacktestError as exc:
        print("refused:", exc)
"""


def test_a_strategy_edited_in_a_notebook_cell_is_other_code(tick_file, tmp_path):
    """A class defined in a notebook has no file; the journal records its source as the interpreter
    keeps it, so the same class run again resumes and an edited one is refused."""
    import subprocess
    import sys

    from waiting import seconds

    child = subprocess.run(
        [sys.executable, "-", str(tick_file), str(tmp_path / "journal.sqlite")],
        input=NOTEBOOK,
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=seconds(120),
    )
    assert child.returncode == 0, child.stderr
    first, again, edited = child.stdout.splitlines()
    assert (first, again) == ("ran", "ran")
    assert edited.startswith("refused:") and "strategy's code changed" in edited
