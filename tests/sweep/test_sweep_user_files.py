"""sweep --out writes only into a folder it made and recorded: nothing of the user's is overwritten."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from user_files_support import tree_hash
from wq_backtest.cli import main as single_main
from wq_backtest.output import ownership
from wq_backtest.output.ownership import MARKER


@pytest.fixture(autouse=True)
def private_cache(tmp_path, monkeypatch):
    """The column cache of every command here, in-process or not, under this test's folder."""
    monkeypatch.setenv("WQ_BACKTEST_CACHE_DIR", str(tmp_path / "cache"))


SMALL = ("--vary", "WQ1=3:4", "--vary", "WQ2=8", "--workers", "1", "--no-progress")


@pytest.fixture
def earlier_sweep(sweep, tick_file, tmp_path):
    out = tmp_path / "sweep"
    code, _, err = sweep("--data", tick_file, *SMALL, "--out", out)
    assert code == 0, err
    return out


@pytest.mark.parametrize("name", ["results.csv", "best.json", "report.html", "heatmap.png"])
def test_a_folder_of_the_users_holding_a_file_named_like_an_output_is_refused(sweep, tick_file, tmp_path, name):
    out = tmp_path / "mine"
    out.mkdir()
    (out / name).write_text("the user's own file")
    before = tree_hash(tmp_path)
    code, printed, err = sweep("--data", tick_file, *SMALL, "--out", out)
    assert code == 2 and printed == ""
    assert err.count("\n") == 1 and name in err and "did not write" in err
    assert tree_hash(tmp_path) == before


def test_the_home_folder_is_refused(sweep, tick_file, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".bashrc").write_text("# the user's")
    monkeypatch.setenv("HOME", str(home))
    before = tree_hash(home)
    from pathlib import Path

    code, _, err = sweep("--data", tick_file, *SMALL, "--out", Path("~").expanduser())
    assert code == 2 and ".bashrc" in err
    assert tree_hash(home) == before


@pytest.mark.parametrize(
    "change, reason",
    [
        (lambda out: (out / "best.json").write_text('{"WQ1": 99}'), "changed since"),
        (lambda out: (out / "notes.txt").write_text("mine"), "did not write"),
    ],
    ids=["edited output", "added file"],
)
def test_a_changed_sweep_folder_is_refused(sweep, tick_file, earlier_sweep, change, reason):
    change(earlier_sweep)
    before = tree_hash(earlier_sweep)
    code, _, err = sweep("--data", tick_file, *SMALL, "--out", earlier_sweep)
    assert code == 2 and reason in err
    assert tree_hash(earlier_sweep) == before


def test_the_same_sweep_again_rewrites_its_own_folder(sweep, tick_file, earlier_sweep):
    record = json.loads((earlier_sweep / MARKER).read_text())
    assert sorted(record["files"]) == [
        "best.json",
        "heatmap.png",
        "overfitting.json",
        "plotly.min.js",
        "report.html",
        "results.csv",
        "trial-1.html",
        "trial-2.html",
    ]
    written = sorted(p.name for p in earlier_sweep.iterdir() if p.name != MARKER and not p.name.startswith("journal"))
    assert {"best.json", "heatmap.png", "report.html", "results.csv"} <= set(written)
    assert sorted(record["files"]) == written  # every output recorded, with its hash
    code, printed, err = sweep("--data", tick_file, *SMALL, "--out", earlier_sweep)
    assert (code, err) == (0, "")
    assert "0 run now, 2 from the journal" in printed


def test_a_run_and_a_sweep_do_not_take_each_others_folders(sweep, tick_file, earlier_sweep, tmp_path, capsys):
    before = tree_hash(earlier_sweep)
    code = single_main(["--data", str(tick_file), "--out", str(earlier_sweep), "--no-progress", "--no-chart"])
    assert code == 2 and "another command" in capsys.readouterr().err
    assert tree_hash(earlier_sweep) == before
    run_out = tmp_path / "run"
    assert single_main(["--data", str(tick_file), "--out", str(run_out), "--no-progress", "--no-chart"]) == 0
    capsys.readouterr()
    before = tree_hash(run_out)
    code, _, err = sweep("--data", tick_file, *SMALL, "--out", run_out)
    assert code == 2 and "another command" in err
    assert tree_hash(run_out) == before


# ---- a file edited while a command runs ---------------------------------------------------

GATED = ("--strategy", "sweep_strategies:GatedWQ", "--workers", "1", "--no-progress")
WALKFORWARD = ("--vary", "WQ1=3:4", "--vary", "WQ2=8", "--train", "3", "--test", "2", "--history-days", "1")
TPE = ("--vary", "WQ1=3:6", "--vary", "WQ2=7:9", "--search", "tpe", "--seed", "5")
RERUNS = {
    # (command, the arguments of both runs, of the first only, of the second only, the file edited)
    "sweep, a new journal": ("sweep", SMALL[:4], ("--journal", "j1.sqlite"), ("--journal", "j2.sqlite"), "best.json"),
    "sweep, resumed from its journal": ("sweep", TPE, ("--trials", "2"), ("--trials", "3"), "best.json"),
    "sweep, results edited": ("sweep", TPE, ("--trials", "2"), ("--trials", "3"), "results.csv"),
    "walkforward": ("walkforward", WALKFORWARD, ("--journal", "j1"), ("--journal", "j2"), "walkforward.json"),
}


def _outputs(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if not p.name.startswith("journal")}


def _start(command, *args, gate):
    env = dict(_child_env(gate.parent), WQ_TEST_GATE=str(gate))
    return subprocess.Popen(
        [sys.executable, "-m", "wq_backtest", command, *map(str, args)],
        env=env,
        cwd=gate.parent,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )


@pytest.mark.parametrize("command, both, first, second, edited", RERUNS.values(), ids=RERUNS.keys())
def test_an_output_edited_while_the_command_runs_is_kept_and_named(
    tick_file, tmp_path, command, both, first, second, edited
):
    data = tick_file
    out = tmp_path / "out"
    args = ("--data", data, *GATED, *both, "--out", out)
    ran = subprocess.run(
        [sys.executable, "-m", "wq_backtest", command, *map(str, args + first)],
        env=_child_env(tmp_path),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert ran.returncode == 0, ran.stderr
    gate = tmp_path / "gate"
    child = _start(command, *args, *second, gate=gate)
    try:
        _wait_for(Path(str(gate) + ".waiting"), child)  # the folder is claimed, a trial is running
        with open(out / edited, "a", encoding="utf-8") as f:
            f.write("the user's note\n")
        before = _outputs(out)
        gate.touch()
        printed, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 2 and printed == "", err
    (line,) = err.splitlines()
    assert line.startswith(f"wq-backtest {command}: error: ") and f"'{edited}'" in line and "changed since" in line
    assert _outputs(out) == before  # the edit and every other output as they were
    # The trials that ran are kept: with the edited file moved away, the same command writes the outputs
    # from the journal without running a trial again.
    (out / edited).rename(tmp_path / edited)
    rerun = subprocess.run(
        [sys.executable, "-m", "wq_backtest", command, *map(str, args + second)],
        env=_child_env(tmp_path),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert rerun.returncode == 0, rerun.stderr
    assert " 0 run now, " in rerun.stdout and (out / edited).is_file()


def _child_env(tmp_path):
    from sweep_helpers import child_env

    return dict(child_env(), WQ_BACKTEST_CACHE_DIR=str(tmp_path / "cache"))


def _wait_for(path, child):
    deadline = time.monotonic() + 300  # generous: a busy machine starts a worker slowly
    while not path.exists():
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)


# ---- folders of the user's named like a run's staging folders ------------------------------------

LOOKALIKES = {
    "old, holding a folder named out": ("old", {"out/notes.txt": "mine"}),
    "old, holding a file": ("old", {"notes.txt": "mine"}),
    "old, empty but for a folder": ("old", {"keep/": None}),
    "new, holding a record and a file": (
        "new",
        {MARKER: '{"program": "wq-backtest", "kind": "run", "files": {}}', "notes.txt": "mine"},
    ),
    "new, holding a file": ("new", {"notes.txt": "mine"}),
}
COMMANDS = {
    "run": ("run", "--no-chart"),
    "sweep": ("sweep", *SMALL),
    "walkforward": ("walkforward", *WALKFORWARD, "--workers", "1", "--no-progress"),
}


def _dead_pid():
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    return int(done.stdout)


@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
@pytest.mark.parametrize("stage, content", LOOKALIKES.values(), ids=LOOKALIKES.keys())
def test_a_users_folder_named_like_a_staging_folder_survives_every_command(
    tick_file, tmp_path, capsys, stage, content, command
):
    mine = tmp_path / f".out.{stage}-{_dead_pid()}-x"  # the pid of a process that has ended
    for name, text in content.items():
        (mine / name).parent.mkdir(parents=True, exist_ok=True)
        if text is None:
            (mine / name).mkdir()
        else:
            (mine / name).write_text(text)
    before = tree_hash(mine)
    out = tmp_path / "out"
    name, *options = command
    code = single_main([name, "--data", str(tick_file), "--out", str(out), "--no-progress", *options])
    err = capsys.readouterr().err
    assert code == 0, err
    assert tree_hash(mine) == before
    assert ownership.read_record(out)["kind"] == name
