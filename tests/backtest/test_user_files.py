"""Nothing of the user's is lost: --out replaces only a folder the backtester made and recorded, keeps its
mode, and a signal at any step of the swap leaves one complete output in place."""

import json
import os
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from hand_made import TICKS
from user_files_support import tree_hash
from waiting import seconds
from wq_backtest.cli import main
from wq_backtest.output.output_folder import StagedOutput, make_stage
from wq_backtest.output.ownership import MARKER

HERE = Path(__file__).resolve().parent
SCRIPTED = "scripted_strategy:ScriptedStrategy"


def _run(capsys, data, out, *extra):
    code = main(
        ["--data", str(data), "--strategy", SCRIPTED, "--history-days", "0", "--out", str(out), "--no-progress", *extra]
    )
    captured = capsys.readouterr()
    return code, captured.out, captured.err.splitlines()


@pytest.fixture
def earlier(write_csv, tmp_path, capsys):
    """(data file, the output folder of a successful earlier run)."""
    data = write_csv(TICKS)
    out = tmp_path / "out"
    assert _run(capsys, data, out, "--no-chart", "--no-report")[0] == 0
    return data, out


def _user_file_added(out, data):
    (out / "notes.txt").write_text("my own notes")
    return "notes.txt", "did not write"


def _output_edited(out, data):
    with open(out / "trades.csv", "a") as f:
        f.write("my annotation\n")
    return "trades.csv", "changed since"


def _data_named_like_an_output(out, data):
    # No record at all: a folder of the user's that happens to hold a file named as an output.
    for p in out.iterdir():
        p.unlink()
    (out / "trades.csv").write_bytes(data.read_bytes())
    return "trades.csv", "did not write"


def _only_a_log(out, data):
    for p in out.iterdir():
        p.unlink()
    (out / "log.txt").write_text("the user's log")
    return "log.txt", "did not write"


def _sub_folder(out, data):
    (out / "keep").mkdir()
    (out / "keep" / "a.txt").write_text("x")
    return "keep", "did not write"


def _record_rewritten(out, data):
    (out / MARKER).write_text("not a record")
    return MARKER, "cannot read"


def _record_of_a_sweep(out, data):
    record = json.loads((out / MARKER).read_text())
    record["kind"] = "sweep"
    (out / MARKER).write_text(json.dumps(record))
    return "sweep", "another command"


@pytest.mark.parametrize(
    "change",
    [
        _user_file_added,
        _output_edited,
        _data_named_like_an_output,
        _only_a_log,
        _sub_folder,
        _record_rewritten,
        _record_of_a_sweep,
    ],
    ids=lambda f: f.__name__.strip("_"),
)
def test_a_folder_holding_anything_not_recorded_is_refused_and_left_untouched(earlier, capsys, change):
    data, out = earlier
    name, reason = change(out, data)
    before = tree_hash(out.parent)
    code, printed, err = _run(capsys, data, out)
    assert code == 2 and printed == ""
    assert len(err) == 1 and name in err[0] and reason in err[0] and str(out) in err[0]
    assert tree_hash(out.parent) == before  # decoy and everything beside it byte for byte


def test_a_data_file_inside_the_output_folder_survives(write_csv, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    data = write_csv(TICKS, name="out/trades.csv")
    before = tree_hash(tmp_path)
    code, _, err = _run(capsys, data, out)
    assert code == 2 and "trades.csv" in err[0]
    assert tree_hash(tmp_path) == before


def test_an_earlier_output_is_replaced_and_keeps_its_mode(earlier, capsys):
    data, out = earlier
    os.chmod(out, 0o751)
    code, _, err = _run(capsys, data, out, "--no-chart", "--no-report")
    assert code == 0, err
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o751
    assert sorted(p.name for p in out.parent.iterdir() if p.name.startswith(".")) == []
    record = json.loads((out / MARKER).read_text())
    assert sorted(record["files"]) == sorted(p.name for p in out.iterdir() if p.name != MARKER)


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_a_new_output_folder_has_the_mode_the_umask_gives(write_csv, tmp_path, capsys, umask):
    data = write_csv(TICKS)
    previous = os.umask(umask)
    try:
        code, _, err = _run(capsys, data, tmp_path / "new", "--no-chart", "--no-report")
    finally:
        os.umask(previous)
    assert code == 0, err
    assert stat.S_IMODE(os.stat(tmp_path / "new").st_mode) == 0o777 & ~umask
    assert stat.S_IMODE(os.stat(tmp_path / "new" / MARKER).st_mode) == 0o666 & ~umask


def test_an_empty_folder_is_taken(write_csv, tmp_path, capsys):
    data = write_csv(TICKS)
    (tmp_path / "empty").mkdir()
    assert _run(capsys, data, tmp_path / "empty", "--no-chart", "--no-report")[0] == 0
    assert (tmp_path / "empty" / "trades.csv").is_file()


# ---- the swap under signals ----------------------------------------------------------

OLD = {"trades.csv": b"old trades\n", "daily.csv": b"old daily\n"}
NEW = {"trades.csv": b"new trades\n", "summary.json": b'{"new": true}\n'}


def _files(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.name != MARKER}


def _old_output(out):
    with StagedOutput(out) as stage:
        for name, content in OLD.items():
            (stage.folder / name).write_bytes(content)
        stage.commit()


STEPS = {"exchange": 3, "two-renames": 5}  # file-system steps of the commit on each path


@pytest.mark.parametrize("path", sorted(STEPS))
@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM", "SIGHUP", "SIGKILL"])
def test_a_signal_at_any_step_of_the_swap_leaves_one_complete_output(tmp_path, path, signame):
    children = {}
    for step in range(1, STEPS[path] + 2):  # the last one lands after the commit's steps
        parent = tmp_path / f"step{step}"
        parent.mkdir()
        _old_output(parent / "out")
        command = [sys.executable, str(HERE / "swap_driver.py"), str(parent / "out"), signame, str(step)]
        children[step] = subprocess.Popen(
            command + (["two"] if path == "two-renames" else []),
            cwd=parent,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
    outcomes = set()
    for step, child in children.items():
        printed, err = child.communicate(timeout=seconds(60))
        out = tmp_path / f"step{step}" / "out"
        # Only a SIGKILL between the two renames of a system without the exchange leaves --out
        # missing for a moment (the old output is then whole beside it, for the next run to put back).
        assert out.is_dir() or (signame, path) == ("SIGKILL", "two-renames"), f"step {step}: {err.decode()[-300:]}"
        got = _files(out) if out.is_dir() else None
        # The next run finds the folder ours, and clears whatever the killed one left beside it.
        with StagedOutput(out):
            pass
        assert sorted(p.name for p in out.parent.iterdir()) == ["out"], f"step {step}"
        assert _files(out) == (got or OLD)
        assert _files(out) in (OLD, NEW), f"step {step}: {got}"
        outcomes.add("new" if _files(out) == NEW else "old")
        if step == STEPS[path] + 1:
            assert child.returncode == 0 and b"committed" in printed and _files(out) == NEW
    assert outcomes == {"old", "new"}  # the signal did land on both sides of the exchange


def test_leftover_staging_folders_of_dead_runs_are_removed_and_live_ones_kept(earlier, capsys):
    data, out = earlier
    # Staging folders as a run makes them, with a file written into each: one by a process that has
    # ended since, one by this live process.
    make = (
        "import os, sys; from pathlib import Path; from wq_backtest.output.output_folder import make_stage;"
        "stage = make_stage(Path(sys.argv[1]), '.out.new-'); (stage / 'trades.csv').write_text('half');"
        "print(os.getpid(), stage.name)"
    )
    dead = subprocess.run([sys.executable, "-c", make, str(out.parent)], capture_output=True, text=True, check=True)
    dead_pid, dead_stage = dead.stdout.split()
    live_stage = make_stage(out.parent, ".out.new-")
    (live_stage / "trades.csv").write_text("half")
    decoy = out.parent / f".out.new-{dead_pid}-mine"  # the user's, named alike but not made by a run
    decoy.mkdir()
    (decoy / "mine.txt").write_text("x")
    before = tree_hash(decoy)
    assert _run(capsys, data, out, "--no-chart", "--no-report")[0] == 0
    names = sorted(p.name for p in out.parent.iterdir() if p.name.startswith(".out."))
    assert dead_stage.startswith(f".out.new-{dead_pid}-") and dead_stage not in names
    assert names == sorted([live_stage.name, decoy.name])
    assert tree_hash(decoy) == before


def test_the_staging_folder_of_a_run_killed_outright_is_removed_by_the_next_run(earlier, capsys, tmp_path):
    data, out = earlier
    before = _files(out)
    killed = subprocess.run(
        [sys.executable, "-m", "wq_backtest.cli", "--data", str(data), "--strategy", "raising_strategy:RaisingStrategy"]
        + ["--set", "error=SIGKILL", "--history-days", "0", "--out", str(out), "--no-progress", "--no-chart"],
        cwd=tmp_path,
        env=dict(os.environ, PYTHONPATH=str(HERE), WQ_BACKTEST_CACHE_DIR=str(tmp_path / "cache")),
        capture_output=True,
        timeout=120,
    )
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    (staged,) = [p for p in tmp_path.iterdir() if p.name.startswith(".out.new-")]  # what the killed run left
    assert _files(out) == before
    assert _run(capsys, data, out, "--no-chart", "--no-report")[0] == 0
    assert not staged.exists()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".out")) == []


def test_a_run_killed_between_the_two_renames_gets_its_old_output_back(tmp_path):
    out = tmp_path / "out"
    _old_output(out)
    child = subprocess.run(
        [sys.executable, str(HERE / "swap_driver.py"), str(out), "SIGKILL", "4", "two"],
        cwd=tmp_path,
        capture_output=True,
    )
    assert child.returncode == -signal.SIGKILL
    assert not out.exists()  # killed with the old output moved aside, the new one not yet in place
    with StagedOutput(out):
        pass
    assert _files(out) == OLD
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


@pytest.mark.parametrize("signame, code", [("SIGINT", 130), ("SIGTERM", 128 + 15), ("SIGHUP", 128 + 1)])
def test_a_run_ended_by_a_signal_leaves_the_old_output_and_no_staging_folder(earlier, capsys, signame, code):
    data, out = earlier
    before = tree_hash(out.parent)
    args = ["--data", str(data), "--strategy", "raising_strategy:RaisingStrategy", "--set", f"error={signame}"]
    ended = main([*args, "--history-days", "0", "--out", str(out), "--no-progress", "--no-chart", "--no-report"])
    err = capsys.readouterr().err
    assert ended == code, err
    assert "the strategy failed" not in err  # the user's signal, not the strategy's failure
    assert tree_hash(out.parent) == before  # the old output byte for byte, nothing beside it
