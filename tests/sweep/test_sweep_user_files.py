"""sweep --out writes only into a folder it made and recorded: nothing of the user's is overwritten."""

import json

import pytest
from user_files_support import tree_hash
from wq_backtest.cli import main as single_main
from wq_backtest.output.ownership import MARKER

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
