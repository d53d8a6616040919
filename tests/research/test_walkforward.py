"""Walk-forward analysis: the windows, each window's choice against single runs, the stitched stretch."""

import csv
import io
import json
from datetime import datetime

import numpy as np
import pytest
from sweep_helpers import read_results
from waiting import seconds, wait_until
from wq_backtest import BacktestConfig, load_market_data, run_backtest
from wq_backtest.errors import SettingError
from wq_backtest.output.result_files import write_trade_rows
from wq_backtest.research.walkforward import efficiency_pct, plan_windows
from wq_backtest.run.strategy_loader import DEFAULT_STRATEGY, load_strategy_class

DAYS = [np.datetime64("2024-03-01") + np.timedelta64(i, "D") for i in range(12)]
GRID = ("--vary", "WQ1=3:5", "--vary", "WQ2=6,9")
# 14 days: 3 of history, then rolling windows of 4 training and 3 test days: 2 windows, 1 day left.
WINDOWS = ("--train", "4", "--test", "3", "--history-days", "3")


def _span(window):
    return [str(d) for d in (window.train_first, window.train_last, window.test_first, window.test_last)]


@pytest.mark.parametrize(
    "history, train, test, anchored, expected, left",
    [
        # rolling: each window moves on by the test length
        (2, 4, 3, False, [(2, 5, 6, 8), (5, 8, 9, 11)], 0),
        (0, 5, 2, False, [(0, 4, 5, 6), (2, 6, 7, 8), (4, 8, 9, 10)], 1),
        # anchored: every window trains from the first day after the history
        (2, 4, 3, True, [(2, 5, 6, 8), (2, 8, 9, 11)], 0),
        (1, 3, 4, True, [(1, 3, 4, 7), (1, 7, 8, 11)], 0),
        (3, 8, 1, False, [(3, 10, 11, 11)], 0),
    ],
)
def test_windows_over_the_trading_days(history, train, test, anchored, expected, left):
    windows, spare = plan_windows(DAYS, history, train, test, anchored)
    assert [_span(w) for w in windows] == [[str(DAYS[i]) for i in spans] for spans in expected]
    assert [w.number for w in windows] == list(range(len(expected))) and spare == left


@pytest.mark.parametrize(
    "history, train, test, message",
    [
        (3, 8, 2, "holds 12 trading day\\(s\\): 3 of history \\+ 8 to train \\+ 2 to test"),
        (0, 0, 2, "--train must be 1 trading day or more"),
        (0, 3, 0, "--test must be 1 trading day or more"),
    ],
)
def test_windows_that_cannot_be(history, train, test, message):
    with pytest.raises(SettingError, match=message):
        plan_windows(DAYS, history, train, test)


@pytest.mark.parametrize(
    "oos, ins, expected",
    [(5.0, 10.0, 50.0), (-4.0, 8.0, -50.0), (12.0, 8.0, 150.0), (3.0, 0.0, None), (3.0, -2.0, None), (None, 1.0, None)],
)
def test_walk_forward_efficiency(oos, ins, expected):
    assert efficiency_pct(oos, ins) == (None if expected is None else pytest.approx(expected))


def _trimmed(source, last_day, path):
    """A copy of a tick CSV with the rows up to and including ``last_day``: the data a single run would get."""
    with open(source, encoding="utf-8") as f, open(path, "w", encoding="utf-8") as out:
        out.write(f.readline())
        out.writelines(line for line in f if line[:10] <= last_day)
    return path


def _run_on_days(source, setting, first_day, last_day, tmp_path):
    data = load_market_data(_trimmed(source, last_day, tmp_path / f"until-{last_day}.csv"), use_cache=False)
    config = BacktestConfig(start=datetime.fromisoformat(first_day))
    return run_backtest(load_strategy_class(DEFAULT_STRATEGY), setting, data, config)


@pytest.fixture(scope="module")
def analysed(long_ticks, tmp_path_factory):
    """The walk-forward of the grid on the 14-day file, run once through the command line."""
    from wq_backtest.cli import main

    out = tmp_path_factory.mktemp("wf") / "out"
    assert (
        main(
            [
                "walkforward",
                "--data",
                str(long_ticks),
                *GRID,
                *WINDOWS,
                "--workers",
                "2",
                "--out",
                str(out),
                "--no-progress",
            ]
        )
        == 0
    )
    windows = read_results(out / "windows.csv")
    record = json.loads((out / "walkforward.json").read_text(encoding="utf-8"))
    return out, windows, record


def test_each_window_trades_the_setting_its_training_days_rank_best(analysed, long_ticks, tmp_path):
    out, windows, record = analysed
    assert [(w["train_first"], w["train_last"], w["test_first"], w["test_last"]) for w in windows] == [
        ("2024-03-07", "2024-03-12", "2024-03-13", "2024-03-15"),
        ("2024-03-12", "2024-03-15", "2024-03-18", "2024-03-20"),
    ]
    assert record["left_out_days"] == 1
    for w in windows:
        scores = {}
        for wq1 in (3, 4, 5):
            for wq2 in (6, 9):
                run = _run_on_days(long_ticks, {"WQ1": wq1, "WQ2": wq2}, w["train_first"], w["train_last"], tmp_path)
                scores[(wq1, wq2)] = run.summary.sharpe_ratio
        best = max((v, -i) for i, v in enumerate(scores.values()) if v is not None)
        chosen = list(scores)[-best[1]]
        assert (int(w["WQ1"]), int(w["WQ2"])) == chosen
        assert float(w["in_sample_sharpe_ratio"]) == pytest.approx(scores[chosen])


def test_each_test_window_is_a_single_run_on_those_days(analysed, long_ticks, tmp_path):
    out, windows, record = analysed
    runs = []
    for w, recorded in zip(windows, record["windows"]):
        single = _run_on_days(long_ticks, recorded["setting"], w["test_first"], w["test_last"], tmp_path)
        runs.append(single)
        figures = json.loads(json.dumps(single.summary.__dict__))
        assert recorded["out_of_sample"] == figures
        assert float(w["out_of_sample_total_net_pnl"]) == pytest.approx(single.summary.total_net_pnl)
    # The stitched daily table: the single runs' days and net PnL in order, one account carried on.
    daily = read_results(out / "daily.csv")
    assert [d["date"] for d in daily] == [str(d) for r in runs for d in r.daily.date.tolist()]
    net = np.concatenate([r.daily.net_pnl for r in runs])
    assert [float(d["net_pnl"]) for d in daily] == pytest.approx(net.tolist())
    assert [float(d["balance"]) for d in daily] == pytest.approx((1_000_000.0 + np.cumsum(net)).tolist())
    # The fills of every run, in order, their cash carried on from the run before.
    trades = read_results(out / "trades.csv")
    assert len(trades) == sum(len(r.fills) for r in runs)
    # Each run numbers its trades and orders from 1: the stitched ids carry the window's number.
    numbers = [int(w["window"]) for w in windows]
    assert [t["tradeid"] for t in trades] == [f"w{n}-{f.tradeid}" for n, r in zip(numbers, runs) for f in r.fills]
    assert [t["orderid"] for t in trades] == [f"w{n}-{f.orderid}" for n, r in zip(numbers, runs) for f in r.fills]
    assert len({t["tradeid"] for t in trades}) == len(trades)
    # Each fill is an entry or an exit of its own window's position, as that window's single run says
    # (every window starts flat, whatever position the window before ended with).
    own = []
    for r in runs:
        stream = io.StringIO()
        write_trade_rows(r, stream)
        own += list(csv.DictReader(io.StringIO(stream.getvalue())))
    assert [(t["side"], t["effect"]) for t in trades] == [(t["side"], t["effect"]) for t in own]
    assert any(float(r.fills[-1].pos) != 0 for r in runs[:-1])  # a window ended holding a position
    carried = runs[0].daily.balance[-1] - 1_000_000.0
    second = trades[len(runs[0].fills)]
    assert float(second["cash"]) == pytest.approx(runs[1].fills[0].cash + carried)
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    assert summary["total_net_pnl"] == pytest.approx(sum(r.summary.total_net_pnl for r in runs))
    assert summary["total_trade_count"] == sum(r.summary.total_trade_count for r in runs)
    assert summary["round_trips"] == sum(r.summary.round_trips for r in runs)
    assert summary["total_days"] == 6 and summary["start"] == runs[0].summary.start
    assert summary["end"] == runs[-1].summary.end


def test_one_window_stitched_is_exactly_the_single_run(long_ticks, walkforward, tmp_path):
    out = tmp_path / "one"
    code, printed, err = walkforward(
        "--data", long_ticks, *GRID, "--train", "4", "--test", "7", "--workers", "2", "--out", out, "--no-progress"
    )
    assert code == 0, err
    (window,) = read_results(out / "windows.csv")
    setting = json.loads((out / "walkforward.json").read_text(encoding="utf-8"))["windows"][0]["setting"]
    single = _run_on_days(long_ticks, setting, window["test_first"], window["test_last"], tmp_path)
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    for name, value in single.summary.__dict__.items():
        assert summary[name] == (pytest.approx(value) if isinstance(value, float) else value), name
    efficiency = single.summary.annual_return_pct / float(window["in_sample_annual_return_pct"]) * 100.0
    if float(window["in_sample_annual_return_pct"]) > 0:
        assert f"walk-forward efficiency {efficiency:.1f} %" in printed
    else:
        assert "walk-forward efficiency n/a" in printed


def test_the_printout_names_each_window_and_the_overfitting_statistics(analysed, long_ticks, walkforward, tmp_path):
    out = tmp_path / "again"
    code, printed, err = walkforward("--data", long_ticks, *GRID, *WINDOWS, "--out", out, "--no-progress")
    assert code == 0, err
    lines = printed.splitlines()
    assert lines[0].endswith(
        "walk-forward, 2 rolling window(s) of 4 training and 3 test days, grid over WQ1, WQ2, target sharpe_ratio"
    )
    assert lines[1] == "12 trial(s), 12 run now, 0 from the journals"
    assert lines[2].split()[:10] == [
        "window",
        "train",
        "test",
        "trials",
        "setting",
        "IS",
        "sharpe_ratio",
        "OOS",
        "sharpe_ratio",
        "WFE",
    ]
    assert lines[3].startswith("1  ") and "2024-03-13..2024-03-15" in lines[3]
    assert "the last 1 trading day(s) fill no test window and are left out" in printed
    # Four training days are too few for DSR and PBO: the windows say n/a, walkforward.json why.
    record = json.loads((out / "walkforward.json").read_text(encoding="utf-8"))
    assert "need 8 trading days" in record["windows"][0]["overfitting"]["notes"][0]
    # Workers change nothing: the same windows as the two-worker run.
    assert read_results(out / "windows.csv") == analysed[1]


def test_a_walk_forward_resumes_from_its_journals(long_ticks, walkforward, tmp_path):
    out = tmp_path / "resumed"
    args = ("--data", long_ticks, *GRID, *WINDOWS, "--workers", "2", "--out", out, "--no-progress")
    assert walkforward(*args)[0] == 0
    first = (out / "windows.csv").read_text(encoding="utf-8"), (out / "daily.csv").read_text(encoding="utf-8")
    # Lose the second window's journal: only its six trials run again, with the same outcome.
    (out / "journal-window-002.sqlite").unlink()
    code, printed, err = walkforward(*args)
    assert code == 0, err
    assert "12 trial(s), 6 run now, 6 from the journals" in printed
    assert ((out / "windows.csv").read_text(encoding="utf-8"), (out / "daily.csv").read_text(encoding="utf-8")) == first
    code, printed, _ = walkforward(*args)
    assert "12 trial(s), 0 run now, 12 from the journals" in printed


def test_anchored_windows_and_a_tpe_search_in_each(long_ticks, walkforward, tmp_path):
    out = tmp_path / "anchored"
    code, _, err = walkforward(
        "--data", long_ticks, *GRID, *WINDOWS, "--anchored", "--search", "tpe", "--trials", "4",
        "--workers", "2", "--out", out, "--no-progress",
    )  # fmt: skip
    assert code == 0, err
    windows = read_results(out / "windows.csv")
    assert [(w["train_first"], w["train_last"], w["trials"]) for w in windows] == [
        ("2024-03-07", "2024-03-12", "4"),
        ("2024-03-07", "2024-03-15", "4"),
    ]


@pytest.mark.parametrize(
    "extra, message",
    [
        (("--start", "2024-03-08"), "--start is not for a walk-forward"),
        (("--train", "12"), "holds 14 trading day(s): 3 of history + 12 to train + 3 to test"),
        (("--train", "0"), "argument --train: '0' is below 1"),
        (("--search", "grid", "--trials", "3"), "--trials is for --search tpe"),
        (("--target", "fill_rule"), "not a number to maximise"),
        # as a sweep's: a search of more trials than --max-trials is refused before anything runs
        (("--max-trials", "5"), "each window's search has 6 trials, more than --max-trials 5"),
        (("--search", "tpe", "--trials", "4", "--max-trials", "3"), "has 4 trials, more than --max-trials 3"),
    ],
)
def test_bad_options_are_one_line_and_status_2(long_ticks, walkforward, tmp_path, extra, message):
    code, printed, err = walkforward("--data", long_ticks, *GRID, *WINDOWS, *extra, "--out", tmp_path / "x")
    assert code == 2 and printed == ""
    assert err.startswith("wq-backtest walkforward: error: ") and message in err and err.count("\n") == 1
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize(
    "journal, message",
    [
        ("a-file", "the journal folder {} is a file"),
        ("folder/journal-window-001.sqlite", "--journal {} is not an SQLite file, so not a sweep journal"),
    ],
)
def test_a_refused_journal_leaves_every_file_as_it_was(long_ticks, walkforward, tmp_path, journal, message):
    # As a sweep's: the output folder and the journals are checked before either is written to.
    mine = tmp_path / journal
    mine.parent.mkdir(parents=True, exist_ok=True)
    mine.write_text("the user's\n", encoding="utf-8")
    folder = mine if journal == "a-file" else mine.parent
    out = tmp_path / "out"
    code, printed, err = walkforward(
        "--data", long_ticks, *GRID, *WINDOWS, "--journal", folder, "--out", out, "--no-progress",
        "--cache-dir", tmp_path / "cache",
    )  # fmt: skip
    assert code == 2 and printed == "" and err.count("\n") == 1
    assert err.startswith("wq-backtest walkforward: error: ") and message.format(mine) in err
    assert not out.exists()
    assert mine.read_text(encoding="utf-8") == "the user's\n"
    if folder != mine:
        assert list(folder.iterdir()) == [mine]  # nothing made beside it


def test_the_walkforward_subcommand_from_the_console_script(long_ticks, tmp_path):
    import subprocess
    import sys

    from sweep_helpers import child_env

    out = tmp_path / "cli"
    done = subprocess.run(
        [sys.executable, "-m", "wq_backtest", "walkforward", "--data", str(long_ticks), *GRID, *WINDOWS,
         "--workers", "2", "--out", str(out), "--no-progress"],
        env=child_env(), capture_output=True, text=True, timeout=seconds(300),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    for name in ("windows.csv", "walkforward.json", "trades.csv", "daily.csv", "summary.json", "report.html"):
        assert (out / name).is_file(), name
    with open(out / "windows.csv", encoding="utf-8", newline="") as f:
        assert len(list(csv.DictReader(f))) == 2


def test_a_folder_holding_the_users_files_is_refused_untouched(long_ticks, walkforward, tmp_path):
    out = tmp_path / "mine"
    out.mkdir()
    (out / "notes.txt").write_text("mine\n", encoding="utf-8")
    code, printed, err = walkforward("--data", long_ticks, *GRID, *WINDOWS, "--out", out, "--no-progress")
    assert code == 2 and "holds files this program did not write ('notes.txt')" in err
    assert [p.name for p in out.iterdir()] == ["notes.txt"]


@pytest.mark.parametrize("other_thread", [False, True], ids=["one thread", "another thread running"])
def test_from_python_the_same_windows_as_the_command(analysed, long_ticks, tmp_path, other_thread):
    """Also from a program with a thread of its own (a notebook's kernel has several): its workers are
    spawned then, not forked, and are handed everything they need pickled."""
    import threading

    from wq_backtest.research.walkforward import run_walk_forward

    _, windows, record = analysed
    done = threading.Event()
    thread = threading.Thread(target=done.wait) if other_thread else None
    if thread is not None:
        thread.start()
    try:
        wf = run_walk_forward(
            long_ticks, train=4, test=3, vary=["WQ1=3:5", "WQ2=6,9"], journal_folder=tmp_path / "j", workers=2
        )
    finally:
        done.set()
        if thread is not None:
            thread.join()
    assert [w.setting for w in wf.windows] == [w["setting"] for w in record["windows"]]
    assert [w.result.summary.total_net_pnl for w in wf.windows] == pytest.approx(
        [float(w["out_of_sample_total_net_pnl"]) for w in windows]
    )
    assert wf.efficiency_pct == (None if record["efficiency_pct"] is None else pytest.approx(record["efficiency_pct"]))
    # The stitched stretch and each window's test run are results as a single run's are, with its figure.
    for result in (wf.stitched, wf.windows[0].result):
        assert "balance" in [trace.name for trace in result.plot().data]
    assert sorted(p.name for p in (tmp_path / "j").glob("*.sqlite")) == [
        "journal-window-001.sqlite",
        "journal-window-002.sqlite",
    ]


# As a sweep's: some trials failed is a warning and status 0; every trial failed is status 3.
@pytest.mark.parametrize(
    "vary, traded, code, line",
    [
        # WQ1=4 fails in every window and is never the one traded
        ("WQ1=3:5", True, 0, "warning: 2 of 6 trials failed; the first: "),
        # every trial fails: nothing to trade, and the command says so
        ("WQ1=4", False, 3, "error: every trial failed (2 of 2); the first: "),
    ],
)
def test_failed_trials_are_never_chosen(long_ticks, walkforward, tmp_path, vary, traded, code, line):
    out = tmp_path / "failing"
    status, printed, err = walkforward(
        "--data", long_ticks, "--strategy", "sweep_strategies:FailingOnWQ1Is4", "--vary", vary, *WINDOWS,
        "--workers", "2", "--out", out, "--no-progress", "--cache-dir", tmp_path / "cache",
    )  # fmt: skip
    assert status == code, err
    said = err.splitlines()
    assert said[0].startswith(f"wq-backtest walkforward: {line}StrategyError: on_tick at 2024-03-"), err
    assert said[0].endswith(": ZeroDivisionError: WQ1=4 divides by zero on purpose")
    assert len(said) == 1 if code else all(s.startswith("wq-backtest walkforward: warning: ") for s in said)
    windows = read_results(out / "windows.csv")
    assert len(windows) == 2
    if traded:
        assert all(w["WQ1"] in ("3", "5") for w in windows)
        assert (out / "trades.csv").is_file()
    else:
        assert all(w["WQ1"] == "" and w["out_of_sample_sharpe_ratio"] == "" for w in windows)
        assert "no window had a trial with a sharpe_ratio: nothing traded out of sample" in printed
        assert not (out / "trades.csv").exists()
        assert (out / "report.html").is_file()


def test_killed_in_the_middle_and_run_again_it_ends_as_if_never_stopped(long_ticks, walkforward, tmp_path):
    import os
    import signal
    import subprocess
    import sys

    from sweep_helpers import child_env, journal_count

    small = ("--vary", "WQ1=3:4", "--vary", "WQ2=6,9")  # four trials a window, each about half a second
    slow = ("--strategy", "sweep_strategies:SlowWQ", *small, *WINDOWS, "--workers", "1", "--no-progress")
    whole = tmp_path / "whole"
    assert walkforward("--data", long_ticks, *slow, "--out", whole)[0] == 0

    cut = tmp_path / "cut"
    child = subprocess.Popen(
        [sys.executable, "-m", "wq_backtest", "walkforward", "--data", str(long_ticks), *slow, "--out", str(cut)],
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,  # so that it and its workers die together
    )
    first = cut / "journal-window-001.sqlite"

    def two_journaled():
        assert child.poll() is None, child.communicate()[1]
        return journal_count(first) >= 2

    try:
        wait_until(two_journaled, "no trial was journaled in time", base=120)
        os.killpg(child.pid, signal.SIGKILL)
        child.wait(timeout=seconds(30))
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert not (cut / "windows.csv").exists()
    code, printed, err = walkforward("--data", long_ticks, *slow, "--out", cut)
    assert code == 0, err
    ran = int(printed.splitlines()[1].split(", ")[1].split()[0])
    assert 0 < ran < 8
    for name in ("windows.csv", "daily.csv", "trades.csv"):
        assert (cut / name).read_text(encoding="utf-8") == (whole / name).read_text(encoding="utf-8"), name


@pytest.mark.parametrize(
    "options, keywords",
    [
        (["--trials", "4"], dict(trials=4)),
        (["--target", "no_such_figure"], dict(target="no_such_figure")),
        (["--vary", "WQ9=1,2"], dict(vary=["WQ9=1,2"])),
        (["--search", "cmaes", "--vary", "WQ1=3,4"], dict(search="cmaes", vary=["WQ1=3,4"])),
    ],
)
def test_from_python_a_bad_search_is_refused_as_the_command_refuses_it(
    walkforward, long_ticks, tmp_path, options, keywords
):
    from wq_backtest import SettingError
    from wq_backtest.research.walkforward import run_walk_forward

    out = tmp_path / "wf"
    code, printed, err = walkforward("--data", long_ticks, "--train", "4", "--test", "3", *options, "--out", out)
    assert (code, printed) == (2, "")
    with pytest.raises(SettingError) as caught:
        run_walk_forward(long_ticks, train=4, test=3, journal_folder=tmp_path / "j", **keywords)
    assert err == f"wq-backtest walkforward: error: {caught.value}\n"
    assert not out.exists() and not (tmp_path / "j").exists()
