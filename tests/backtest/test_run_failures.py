"""A failed run changes nothing a user had: bad input, a raising strategy or an interruption leave --out as it was;
settings are checked against the declared parameter types before the run."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from hand_made import TICKS
from waiting import seconds
from wq_backtest import SettingError
from wq_backtest.cli import main
from wq_backtest.output.output_folder import MARKER
from wq_backtest.run.settings import build_setting

ROOT = Path(__file__).resolve().parents[2]
RAISING = "raising_strategy:RaisingStrategy"
SCRIPTED = "scripted_strategy:ScriptedStrategy"


def _snapshot(folder):
    return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def _run(capsys, *args):
    code = main([*args, "--no-progress"])
    captured = capsys.readouterr()
    return code, captured.out, captured.err.splitlines()


@pytest.fixture
def earlier(write_csv, tmp_path, capsys):
    """(data file, output folder of a successful earlier run, what that folder held)."""
    data = write_csv(TICKS)
    out = tmp_path / "out"
    code, _, _ = _run(capsys, "--data", str(data), "--strategy", SCRIPTED, "--history-days", "0", "--out", str(out))
    assert code == 0
    return data, out, _snapshot(out)


def _leftovers(out):
    return sorted(p.name for p in out.parent.iterdir() if p.name.startswith(f".{out.name}."))


def test_a_successful_run_replaces_the_whole_folder(earlier, capsys):
    data, out, before = earlier
    assert {str(p) for p in before} == {
        "equity.png",
        "report.html",
        "plotly.min.js",
        "trades.csv",
        "round_trips.csv",
        "daily.csv",
        "summary.json",
        "log.txt",
        "variables.csv",
        MARKER,
    }
    code, printed, _ = _run(
        capsys, "--data", str(data), "--strategy", SCRIPTED, "--history-days", "0", "--out", str(out), "--no-chart"
    )
    assert code == 0
    assert f"trade list:  {out / 'trades.csv'}" in printed
    assert not (out / "equity.png").exists()  # nothing of the earlier run survives beside the new output
    assert (out / "trades.csv").read_bytes() == before[Path("trades.csv")]
    assert _leftovers(out) == []


def test_a_strategy_that_raises_is_one_line_status_3_and_a_traceback_beside_the_kept_output(earlier, capsys):
    data, out, before = earlier
    code, printed, err = _run(
        capsys,
        "--data",
        str(data),
        "--strategy",
        RAISING,
        "--set",
        "raise_at=2",
        "--history-days",
        "0",
        "--out",
        str(out),
    )
    assert code == 3
    assert printed == ""
    failed_log = out.parent / "out.failed" / "log.txt"
    assert err == [
        f"wq-backtest: error: the strategy failed in on_tick at 2024-01-02 09:00:02.000: "
        f"ZeroDivisionError: tick 2 is the one (traceback in {failed_log}; {out} is as it was)"
    ]
    log = failed_log.read_text(encoding="utf-8")
    assert "Traceback (most recent call last)" in log
    assert 'raise ERRORS[self.error](f"tick {self.ticks_seen} is the one")' in log
    assert _snapshot(out) == before
    assert _leftovers(out) == []


def test_an_interrupted_run_leaves_the_folder_and_no_half_written_copy(earlier, capsys):
    data, out, before = earlier
    code, _, err = _run(
        capsys,
        "--data",
        str(data),
        "--strategy",
        RAISING,
        "--set",
        "error=SIGINT",
        "--history-days",
        "0",
        "--out",
        str(out),
    )
    assert code == 130
    assert err[-1] == "wq-backtest: interrupted"
    assert _snapshot(out) == before
    assert _leftovers(out) == [] and not (out.parent / "out.failed").exists()


def test_the_real_strategy_with_a_zero_period_fails_in_its_callback_without_a_traceback(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(ROOT / p) for p in ("tests/backtest", "tests/twin")))
    for strategy in ("wq_minute_ib:WQibMinute", "wq_minute_ib_twin:WQibMinute"):
        done = subprocess.run(
            [
                sys.executable,
                "-m",
                "wq_backtest.cli",
                "--strategy",
                strategy,
                "--set",
                "WQ1=0",
                "--no-progress",
                "--no-chart",
            ],
            cwd=tmp_path,
            env=env,
            capture_output=True,
            text=True,
            timeout=seconds(120),
        )
        assert done.returncode == 3, done.stderr
        (line,) = done.stderr.splitlines()
        assert line.startswith("wq-backtest: error: the strategy failed in on_")
        assert "ValueError: " in line and "positive integer, got 0" in line
        assert "traceback in backtest-out.failed/log.txt" in line
        assert not (tmp_path / "backtest-out").exists()


@pytest.mark.parametrize(
    "bad_args, message",
    [
        (["--data", "{missing}"], "cannot open"),
        (["--set", "raise_at=soon"], "RaisingStrategy parameter 'raise_at' takes an int, not 'soon'"),
        (["--set", "nothing=1"], "has no parameter 'nothing'"),
    ],
    ids=["missing data", "text for an int", "unknown parameter"],
)
def test_bad_input_leaves_the_folder_as_it_was(earlier, tmp_path, capsys, bad_args, message):
    data, out, before = earlier
    args = [a.format(missing=tmp_path / "missing.csv") for a in bad_args]
    code, _, err = _run(
        capsys, "--data", str(data), "--strategy", RAISING, "--history-days", "0", "--out", str(out), *args
    )
    assert code == 2
    assert len(err) == 1 and message in err[0]
    assert _snapshot(out) == before


def test_a_folder_with_other_files_or_the_current_folder_is_not_replaced(write_csv, tmp_path, capsys, monkeypatch):
    data = write_csv(TICKS)
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "notes.txt").write_text("keep me")
    a_file = tmp_path / "a-file"
    a_file.write_text("x")
    here = tmp_path / "here"
    (here / "below").mkdir(parents=True)
    monkeypatch.chdir(here / "below")
    for out, message in (
        (mine, "holds files this program did not write"),
        (a_file, "is a file"),
        (Path("."), "is or holds the current folder"),
        (here, "is or holds the current folder"),
    ):
        code, _, err = _run(
            capsys, "--data", str(data), "--strategy", SCRIPTED, "--history-days", "0", "--out", str(out)
        )
        assert code == 2 and len(err) == 1 and message in err[0]
    assert (mine / "notes.txt").read_text() == "keep me" and sorted(os.listdir(mine)) == ["notes.txt"]
    assert sorted(os.listdir(here)) == ["below"] and os.listdir(here / "below") == []


@pytest.mark.parametrize("implementation", ["wq_minute_ib", "wq_minute_ib_twin"])
def test_settings_take_the_declared_parameter_types(implementation, tmp_path):
    cls = __import__(implementation).WQibMinute
    setting_file = tmp_path / "s.json"
    setting_file.write_text(json.dumps({"WQ2": 6.0, "vol": 2}), encoding="utf-8")
    setting = build_setting(cls, setting_file, ["direction=5", "WQM=12", "WQ1= 4 "])
    assert setting == {"WQ2": 6, "vol": 2, "direction": "5", "WQM": 12, "WQ1": 4}
    assert all(type(setting[n]) is int for n in ("WQ2", "vol", "WQM", "WQ1"))
    bad = {
        "vol=abc": "'vol' takes an int, not 'abc'",
        "WQ1=2.5": "'WQ1' takes an int, not '2.5'",
        "WQM=inf": "'WQM' takes an int, not 'inf'",
    }
    for assignment, message in bad.items():
        with pytest.raises(SettingError, match=message):
            build_setting(cls, None, [assignment])
    setting_file.write_text(json.dumps({"direction": 1}), encoding="utf-8")
    with pytest.raises(SettingError, match="'direction' takes a str, not 1"):
        build_setting(cls, setting_file)
