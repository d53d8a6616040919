"""The wq-backtest command: options reach the engine, results reach files, bad input gives one line."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from hand_made import SCRIPT, TICKS
from waiting import seconds
from wq_backtest.cli import main

ROOT = Path(__file__).resolve().parents[2]
PYTHONPATH = os.pathsep.join(str(ROOT / p) for p in ("host", "build-dev", "tests/twin", "tests/backtest"))
SCRIPTED = "scripted_strategy:ScriptedStrategy"


def wq_backtest(*args, cwd):
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    return subprocess.run(
        [sys.executable, "-m", "wq_backtest.cli", *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=seconds(120),
    )


def test_setting_file_and_options_drive_a_run_whose_trade_list_is_exact(write_csv, tmp_path, capsys):
    data = write_csv(TICKS)
    setting = tmp_path / "setting.json"
    setting.write_text(json.dumps({"script": SCRIPT[:2], "history_days": 7}), encoding="utf-8")
    out = tmp_path / "out"
    code = main(
        [
            "--data",
            str(data),
            "--strategy",
            SCRIPTED,
            "--setting",
            str(setting),
            "--set",
            "history_days=0",
            "--history-days",
            "0",
            "--size",
            "10",
            "--rate",
            "0.001",
            "--slippage",
            "0.5",
            "--capital",
            "100000",
            "--out",
            str(out),
            "--no-chart",
        ]
    )
    printed = capsys.readouterr().out
    assert code == 0
    assert "'history_days': 0" in printed  # --set wins over the file
    assert re.search(r"^net PnL +17\.95$", printed, re.M)
    assert f"trade list:  {out / 'trades.csv'}" in printed
    assert (out / "trades.csv").read_text(encoding="utf-8").splitlines() == [
        "tradeid,orderid,datetime,direction,offset,side,effect,price,volume,commission,slippage,position,cash,round_trip_pnl",
        "1,BACKTEST.1,2024-01-02 09:00:03.000,多,开,buy,open,101.0,1,1.0100,5.0000,1,98983.9900,",
        "2,BACKTEST.2,2024-01-02 09:00:06.000,空,平,sell,close,104.0,1,1.0400,5.0000,0,100017.9500,17.9500",
    ]
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    assert (summary["total_trade_count"], summary["round_trips"], summary["total_commission"]) == (
        2,
        1,
        pytest.approx(2.05),
    )
    assert (out / "log.txt").read_text(encoding="utf-8").splitlines()[
        0
    ] == "2024-01-02 09:00:01.000 [backtest] buy 101.0 x 1"


BAD_INPUT = {
    "missing data file": (["--data", "{tmp}/nope.csv"], "nope.csv: cannot open"),
    "bad row": (["--data", "{bad}"], "bad.csv: line 3: column 'volume': 'x' is not a number"),
    "bad --set": (["--set", "WQ1"], "--set 'WQ1': expected NAME=VALUE"),
    "unknown parameter": (["--set", "WQ9=4"], "has no parameter 'WQ9'"),
    "bad JSON": (["--setting", "{json}"], "bad.json: line 1 column 11: bad JSON: Expecting ',' delimiter"),
    "JSON not an object": (["--setting", "{list}"], "must be a JSON object"),
    "unknown strategy": (["--strategy", "no_such_module:X"], "cannot import 'no_such_module'"),
    "strategy without colon": (["--strategy", "wq_minute_ib_twin"], "expected MODULE:CLASS"),
    "bad number option": (["--size", "ten"], "argument --size: invalid float value: 'ten'"),
    "non-positive size": (["--size", "0"], "size must be greater than 0"),
    "bad exchange": (["--symbol", "AB.MOON"], "unknown exchange 'MOON'"),
    "bad start": (["--start", "yesterday"], "'yesterday' is not a date"),
    "unknown option": (["--speed", "3"], "unrecognized arguments: --speed 3"),
    "bad fill rule": (["--fill", "mid"], "argument --fill: invalid choice: 'mid' (choose from 'quote', 'last')"),
    "quote rule without quotes": (
        ["--data", "{plain}", "--history-days", "0", "--fill", "quote"],
        "the quote fill rule needs ticks with a bid and an ask",
    ),
}


@pytest.fixture
def bad_inputs(tmp_path):
    (tmp_path / "bad.csv").write_text("datetime,last_price,volume\n2024-01-02 09:00:00,1,1\n2024-01-02 09:00:01,1,x\n")
    (tmp_path / "bad.json").write_text('{"WQ1": 3 "WQ2": 4}')
    (tmp_path / "list.json").write_text("[1, 2]")
    (tmp_path / "plain.csv").write_text("datetime,last_price,volume\n2024-01-02 09:00:00,1,1\n")
    return {
        "tmp": tmp_path,
        "bad": tmp_path / "bad.csv",
        "json": tmp_path / "bad.json",
        "list": tmp_path / "list.json",
        "plain": tmp_path / "plain.csv",
    }


@pytest.mark.parametrize("args, message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_is_one_line_on_stderr_and_a_failing_status(bad_inputs, tmp_path, capsys, args, message):
    args = [a.format(**bad_inputs) for a in args]
    code = main(["--strategy", "wq_minute_ib_twin:WQibMinute", *args, "--out", str(tmp_path / "out"), "--no-chart"])
    captured = capsys.readouterr()
    assert code == 2
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("wq-backtest: error: ")
    assert message in lines[0]


def test_the_command_fails_without_a_traceback(bad_inputs, tmp_path):
    done = wq_backtest("--data", str(bad_inputs["bad"]), "--strategy", "wq_minute_ib_twin:WQibMinute", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        f"wq-backtest: error: {bad_inputs['bad']}: line 3: column 'volume': 'x' is not a number"
    ]


def test_the_default_run_prints_the_summary_and_writes_chart_trades_and_daily_table(tmp_path):
    done = wq_backtest("--strategy", "wq_minute_ib_twin:WQibMinute", "--no-progress", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "on embedded default data (tick data)" in out
    for label in ("round trips", "win rate", "net PnL", "max drawdown", "Sharpe ratio", "commission paid"):
        assert f"\n{label} " in out
    assert "chart:       backtest-out/equity.png" in out
    assert "trade list:  backtest-out/trades.csv" in out
    assert re.search(r"^fill rule +quote \(buys at the ask, sells at the bid\)$", out, re.M)
    for label in (
        "trading days",
        "annual return",
        "max drawdown duration",
        "daily return std",
        "return / drawdown",
        "max drawdown (every tick)",
        "turnover",
    ):
        assert f"\n{label} " in out
    daily = (tmp_path / "backtest-out" / "daily.csv").read_text(encoding="utf-8").splitlines()
    assert daily[0].startswith("date,close_price,start_pos,end_pos,trade_count,")
    assert len(daily) == 1 + 3  # the three test days of the default data
    png = (tmp_path / "backtest-out" / "equity.png").read_bytes()
    assert png.startswith(b"\x89PNG")
    assert len((tmp_path / "backtest-out" / "trades.csv").read_text(encoding="utf-8").splitlines()) > 10


def test_run_named_as_a_command_is_the_default_command(write_csv, tmp_path, capsys):
    data = write_csv(TICKS)
    setting = tmp_path / "setting.json"
    setting.write_text(json.dumps({"script": SCRIPT}), encoding="utf-8")
    common = ["--data", str(data), "--strategy", SCRIPTED, "--setting", str(setting)]
    common += ["--history-days", "0", "--no-chart", "--no-report", "--no-progress"]
    assert main([*common, "--out", str(tmp_path / "default")]) == 0
    assert main(["run", *common, "--out", str(tmp_path / "named")]) == 0
    printed = capsys.readouterr().out
    net = re.findall(r"^net PnL +(\S+)$", printed, re.M)
    assert len(net) == 2 and net[0] == net[1]
    for name in ("trades.csv", "daily.csv", "summary.json"):
        assert (tmp_path / "named" / name).read_bytes() == (tmp_path / "default" / name).read_bytes()
    assert len((tmp_path / "named" / "trades.csv").read_text(encoding="utf-8").splitlines()) == 1 + len(SCRIPT)
