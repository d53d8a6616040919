"""wq-backtest sweep: rows equal single runs, the files it writes, failing trials, refused journals, holdout."""

import hashlib
import json
import sqlite3

import pytest
from sweep_helpers import read_results, write_ticks
from wq_backtest.cli import main as single_main

GRID = ("--vary", "WQ1=3:5", "--vary", "WQ2=6,9")


def single_run(tmp_path, tick_file, capsys, *args):
    """(summary.json, sha256 of trades.csv) of one plain wq-backtest run."""
    out = tmp_path / "single"
    assert single_main(["--data", str(tick_file), "--out", str(out), "--no-chart", "--no-progress", *args]) == 0
    capsys.readouterr()
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    return summary, hashlib.sha256((out / "trades.csv").read_bytes()).hexdigest()


def assert_row_matches(row, summary, prefix=""):
    figures = {k: v for k, v in summary.items() if k not in ("source", "config", "parameters")}
    assert figures, "the summary has figures"
    for name, value in figures.items():
        cell = row[prefix + name]
        if value is None:
            assert cell == "", name
        elif isinstance(value, bool):
            assert cell == str(value), name
        elif isinstance(value, (int, float)):
            assert float(cell) == value, name  # exact: the same run gives the same float
        elif isinstance(value, dict):  # the warnings, by code
            assert cell == ";".join(value), name
        else:
            assert cell == str(value), name


def test_rows_equal_single_runs_and_files_are_written(sweep, tick_file, tmp_path, capsys):
    out = tmp_path / "sweep"
    code, printed, err = sweep(
        "--data", tick_file, *GRID, "--rate", "0.0002", "--workers", "2", "--out", out, "--no-progress"
    )
    assert (code, err) == (0, "")
    rows = read_results(out / "results.csv")
    assert len(rows) == 6
    assert list(rows[0])[:3] == ["WQ1", "WQ2", "start"]
    assert all(r["status"] == "ok" for r in rows)
    targets = [float(r["sharpe_ratio"]) for r in rows]
    assert targets == sorted(targets, reverse=True)  # best first

    best = json.loads((out / "best.json").read_text(encoding="utf-8"))
    assert best == {"WQ1": int(rows[0]["WQ1"]), "WQ2": int(rows[0]["WQ2"])}
    assert f"best sharpe_ratio {targets[0]:.6g}: {json.dumps(best)}" in printed
    for name in ("results.csv", "best.json", "heatmap.png", "report.html", "journal.sqlite"):
        assert str(out / name) in printed
    assert "\ntrial reports: trial-" in printed  # the longest label keeps its space before the names

    # The best row against `wq-backtest --setting best.json`, the last row against --set.
    summary, digest = single_run(tmp_path, tick_file, capsys, "--setting", str(out / "best.json"), "--rate", "0.0002")
    assert_row_matches(rows[0], summary)
    assert rows[0]["trades_sha256"] == digest
    last = rows[-1]
    summary, digest = single_run(
        tmp_path, tick_file, capsys, "--set", f"WQ1={last['WQ1']}", "--set", f"WQ2={last['WQ2']}", "--rate", "0.0002"
    )
    assert_row_matches(last, summary)
    assert last["trades_sha256"] == digest
    assert rows[0]["trades_sha256"] != last["trades_sha256"]

    assert (out / "heatmap.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    page = (out / "report.html").read_text(encoding="utf-8")
    # The chart's own script is inline; the one file it loads is the charting library beside it.
    assert "Plotly.newPlot" in page and page.count("<script src=") == 1 and '<script src="plotly.min.js">' in page
    assert (out / "plotly.min.js").stat().st_size > 1_000_000
    assert "Top trials by sharpe_ratio" in page

    db = sqlite3.connect(out / "journal.sqlite")
    stored = db.execute("SELECT status, figures, worker, duration FROM results WHERE phase = 'search'").fetchall()
    db.close()
    assert len(stored) == 6
    assert all(s == "ok" and json.loads(f)["ticks"] > 0 and w and d > 0 for s, f, w, d in stored)


def test_a_resumed_sweep_runs_nothing_again(sweep, tick_file, tmp_path):
    out = tmp_path / "sweep"
    first = sweep("--data", tick_file, "--vary", "WQ1=3,4", "--workers", "2", "--out", out, "--no-progress")
    rows = read_results(out / "results.csv")
    again = sweep("--data", tick_file, "--vary", "WQ1=3,4", "--workers", "2", "--out", out, "--no-progress")
    assert first[0] == again[0] == 0
    assert "2 run now, 0 from the journal" in first[1]
    assert "0 run now, 2 from the journal" in again[1]
    assert read_results(out / "results.csv") == rows  # durations and workers too: nothing ran again


def test_a_failing_trial_is_recorded_and_the_sweep_completes(sweep, tick_file, tmp_path):
    out = tmp_path / "sweep"
    code, printed, err = sweep(
        "--data",
        tick_file,
        "--strategy",
        "sweep_strategies:FailingOnWQ1Is4",
        "--vary",
        "WQ1=3:5",
        "--set",
        "WQ2=6",
        "--workers",
        "2",
        "--out",
        out,
        "--no-progress",
    )
    assert code == 0, err
    rows = {r["WQ1"]: r for r in read_results(out / "results.csv")}
    assert rows["4"]["status"] == "failed"
    assert "ZeroDivisionError: WQ1=4 divides by zero on purpose" in rows["4"]["error"]
    assert rows["4"]["sharpe_ratio"] == ""
    assert rows["3"]["status"] == rows["5"]["status"] == "ok"
    assert list(rows) == ["3", "5", "4"] or list(rows) == ["5", "3", "4"]  # failed trials last
    assert "3 trial(s), 3 run now, 0 from the journal, 1 failed" in printed
    db = sqlite3.connect(out / "journal.sqlite")
    (error,) = db.execute("SELECT error FROM results WHERE status = 'failed'").fetchone()
    db.close()
    assert "divides by zero on purpose" in error


@pytest.mark.parametrize(
    "change, message",
    [
        (("--rate", "0.001"), "was made with other fixed options (config.rate differ)"),
        (("--set", "vol=2"), "was made with other fixed options (fixed.vol differ)"),
        (("--vary", "WQ1=3,5"), "was made with other fixed options (vary differ)"),
        (("--holdout", "0.3"), "was made with other fixed options (holdout, split differ)"),
        ("other data", "was made for other data"),
    ],
)
def test_a_journal_of_other_data_or_options_is_refused(sweep, tick_file, tmp_path, change, message):
    out = tmp_path / "sweep"
    base = ["--workers", "1", "--out", out, "--no-progress"]
    assert sweep("--data", tick_file, "--vary", "WQ1=3,4", *base)[0] == 0
    before = (out / "journal.sqlite").read_bytes()
    if change == "other data":
        args = ["--data", write_ticks(tmp_path / "other.csv", seed=8), "--vary", "WQ1=3,4"]
    else:
        args = ["--data", tick_file] + (["--vary", "WQ1=3,4"] if "--vary" not in change else []) + list(change)
    code, printed, err = sweep(*args, *base)
    assert code == 2 and printed == ""
    assert err.count("\n") == 1 and err.startswith(f"wq-backtest sweep: error: journal {out / 'journal.sqlite'} ")
    assert message in err
    db = sqlite3.connect(out / "journal.sqlite")
    assert db.execute("SELECT COUNT(*) FROM results").fetchone()[0] == 2  # nothing mixed in
    db.close()
    assert len(before) > 0


def test_a_moved_copy_of_the_same_data_is_the_same_data(sweep, tick_file, tmp_path):
    out = tmp_path / "sweep"
    copy = tmp_path / "copy.csv"
    copy.write_bytes(tick_file.read_bytes())
    assert sweep("--data", tick_file, "--vary", "WQ1=3,4", "--workers", "1", "--out", out, "--no-progress")[0] == 0
    code, printed, _ = sweep("--data", copy, "--vary", "WQ1=3,4", "--workers", "1", "--out", out, "--no-progress")
    assert code == 0 and "0 run now, 2 from the journal" in printed


def test_holdout_figures_of_the_best_trials_come_from_the_held_out_days(sweep, tick_file, tmp_path, capsys):
    out = tmp_path / "sweep"
    code, printed, err = sweep(
        "--data",
        tick_file,
        "--vary",
        "WQ1=3:5",
        "--vary",
        "WQ2=6,9",
        "--history-days",
        "2",
        "--holdout",
        "0.4",
        "--workers",
        "2",
        "--out",
        out,
        "--no-progress",
    )
    assert code == 0, err
    assert "holdout_sharpe_ratio" in printed
    rows = read_results(out / "results.csv")
    assert "holdout_total_net_pnl" in rows[0]
    # Test days Wed 6 to Mon 11 March: 60 % of that time ends in the weekend, so the split
    # moves to the start of the next trading day.
    assert {r["end"][:10] for r in rows} == {"2024-03-08"}
    assert {r["holdout_start"][:16] for r in rows} == {"2024-03-11 09:00"}
    best = rows[0]
    summary, digest = single_run(
        tmp_path,
        tick_file,
        capsys,
        "--set",
        f"WQ1={best['WQ1']}",
        "--set",
        f"WQ2={best['WQ2']}",
        "--start",
        "2024-03-11 09:00",
    )
    assert_row_matches(best, summary, prefix="holdout_")
    page = (out / "report.html").read_text(encoding="utf-8")
    assert "holdout_sharpe_ratio" in page and "The best trials on the held-out part of the test period" in page


@pytest.mark.parametrize(
    "args, message",
    [
        (["--vary", "WQ1=6:3"], "--vary 'WQ1=6:3': the range 6:3 is empty (the end is below the start)"),
        (["--vary", "WQ1=a:3"], "--vary 'WQ1=a:3': start 'a' is not a whole number"),
        (["--vary", "WQ1=1:5:0"], "--vary 'WQ1=1:5:0': the step must be 1 or more, got 0"),
        (["--vary", "WQ1=1:2:3:4"], "--vary 'WQ1=1:2:3:4': a range is A:B or A:B:STEP"),
        (["--vary", "WQ1=1,,2"], "--vary 'WQ1=1,,2': an empty value in the list"),
        (["--vary", "WQ1=3,3"], "--vary 'WQ1=3,3': the value 3 is listed twice"),
        (["--vary", "WQ1"], "--vary 'WQ1': expected NAME=SPEC"),
        (["--vary", "WQ1="], "--vary 'WQ1=': no values after '='"),
        (["--vary", "WQ9=1:3"], "--vary WQ9: WQibMinute has no parameter 'WQ9'"),
        (["--vary", "WQ1=3:4", "--vary", "WQ1=5:6"], "--vary WQ1: the parameter is varied twice"),
        (["--vary", "WQ1=3:4", "--set", "WQ1=5"], "--vary WQ1: the parameter is also fixed by --set or --setting"),
        (["--target", "nonsense"], "--target nonsense: no such figure in summary.json"),
        (["--target", "start"], "--target start: that figure is not a number to maximise"),
        (["--target", "started"], "--target started: that figure is not a number to maximise"),
        (["--trials", "5"], "--trials is for --search tpe"),
        (["--holdout", "1.5"], "argument --holdout: '1.5' is not a fraction between 0 and 1"),
        (["--search", "annealing"], "argument --search: invalid choice: 'annealing'"),
        (["--workers", "0"], "argument --workers: '0' is below 1"),
        (["--scheduler", "127.0.0.1:8786"], "--scheduler '127.0.0.1:8786': expected tcp://HOST:PORT"),
        (["--scheduler", "tcp://127.0.0.1:1", "--workers", "2"], "--workers is for local runs"),
    ],
)
def test_bad_options_get_one_line_before_anything_runs(sweep, tmp_path, args, message):
    out = tmp_path / "sweep"
    code, printed, err = sweep(*args, "--out", out, "--no-progress")
    assert (code, printed) == (2, "")
    assert err == f"wq-backtest sweep: error: {message}" + err[len("wq-backtest sweep: error: ") + len(message) :]
    assert err.count("\n") == 1
    assert not out.exists()


def test_a_fixed_setting_file_reaches_every_trial_and_best_json(sweep, tick_file, tmp_path, capsys):
    fixed = tmp_path / "fixed.json"
    fixed.write_text(json.dumps({"vol": 3, "WQ2": 9}), encoding="utf-8")
    out = tmp_path / "sweep"
    code, printed, err = sweep(
        "--data",
        tick_file,
        "--setting",
        fixed,
        "--set",
        "vol=2",
        "--vary",
        "WQ1=3,4",
        "--workers",
        "2",
        "--out",
        out,
        "--no-progress",
    )
    assert code == 0, err
    best = json.loads((out / "best.json").read_text(encoding="utf-8"))
    rows = read_results(out / "results.csv")
    assert best == {"vol": 2, "WQ2": 9, "WQ1": int(rows[0]["WQ1"])}  # --set wins over the file
    summary, digest = single_run(tmp_path, tick_file, capsys, "--setting", str(out / "best.json"))
    assert_row_matches(rows[0], summary)
    assert rows[0]["trades_sha256"] == digest
    assert summary["parameters"]["vol"] == 2
