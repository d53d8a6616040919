"""--end: the test period stops before a moment, in a single run, in the sweep's trials and from Python."""

import json
from datetime import datetime

import numpy as np
import pytest
from wq_backtest import DEFAULT_FILE, BacktestConfig, SettingError, load_market_data, run_backtest
from wq_backtest.cli import main

from wq_minute_ib import WQibMinute


def _run(capsys, tmp_path, *args):
    out = tmp_path / "out"
    code = main([*args, "--out", str(out), "--no-chart", "--no-report", "--no-progress"])
    captured = capsys.readouterr()
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8")) if code == 0 else None
    return code, captured.err, summary


@pytest.fixture(scope="module")
def data():
    return load_market_data(DEFAULT_FILE)


def test_the_test_period_stops_before_the_end(capsys, tmp_path, data):
    code, _, whole = _run(capsys, tmp_path, "--set", "WQ1=3")
    code, _, cut = _run(capsys, tmp_path, "--set", "WQ1=3", "--end", "2024-03-08")
    assert code == 0
    assert cut["start"] == whole["start"] and cut["end"] < "2024-03-08" <= whole["end"]
    times = data.ticks.times
    expected = int(
        ((times >= times.astype("M8[D]")[0] + np.timedelta64(3, "D")) & (times < datetime(2024, 3, 8))).sum()
    )
    assert cut["ticks"] == expected and cut["total_days"] == 1
    assert cut["config"]["end"] == "2024-03-08 00:00:00"


def test_start_and_end_together_and_the_same_figures_from_python(capsys, tmp_path, data):
    code, _, summary = _run(
        capsys, tmp_path, "--set", "WQ1=3", "--start", "2024-03-07 10:00", "--end", "2024-03-08 11:00"
    )
    assert code == 0
    assert summary["start"] >= "2024-03-07 10:00" and summary["end"] < "2024-03-08 11:00"
    config = BacktestConfig(start=datetime(2024, 3, 7, 10), end=datetime(2024, 3, 8, 11))
    result = run_backtest(WQibMinute, {"WQ1": 3}, data, config)
    assert result.summary.total_net_pnl == summary["total_net_pnl"] and result.summary.ticks == summary["ticks"]


@pytest.mark.parametrize(
    "args, words",
    [
        (("--start", "2024-03-08", "--end", "2024-03-07"), "the end 2024-03-07 00:00:00 is not after the start"),
        (("--end", "2024-03-06"), "no data in the test period from 2024-03-07"),
        (("--end", "tomorrow"), "'tomorrow' is not a date"),
    ],
)
def test_an_end_that_leaves_nothing_to_test_is_one_line_exit_2(capsys, tmp_path, args, words):
    code, err, _ = _run(capsys, tmp_path, *args)
    assert code == 2 and err.count("\n") == 1 and words in err


def test_the_sweeps_trials_stop_at_the_end_too(tmp_path, capsys):
    out = tmp_path / "sweep"
    code = main(
        [
            "sweep",
            "--data",
            str(DEFAULT_FILE),
            "--vary",
            "WQ1=3,4",
            "--end",
            "2024-03-08",
            "--workers",
            "1",
            "--out",
            str(out),
            "--no-progress",
        ]
    )
    capsys.readouterr()
    assert code == 0
    import csv

    with open(out / "results.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    assert rows and all(r["end"] < "2024-03-08" for r in rows)


def test_a_config_end_must_be_a_naive_time_after_the_start():
    with pytest.raises(SettingError, match="end must be a local date and time"):
        BacktestConfig(end="2024-03-08")
    with pytest.raises(SettingError, match="is not after the start"):
        BacktestConfig(start=datetime(2024, 3, 8), end=datetime(2024, 3, 8))
