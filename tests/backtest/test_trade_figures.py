"""The trade figures of summary.json, the printout and report.html, on a fixture worked out by hand.

Three trading days of six ticks a second apart, no costs, size 1, capital 1,000, the last-price
rule; the scripted strategy makes three round trips: +2, -3 and +6.
"""

import contextlib
import io
import json
import math
import statistics

import pytest
from wq_backtest.cli import main

SCRIPTED = "scripted_strategy:ScriptedStrategy"

THREE_DAYS = """
    datetime,last_price,volume
    2024-01-02 09:00:00,100.0,1
    2024-01-02 09:00:01,101.0,2
    2024-01-02 09:00:02,102.0,3
    2024-01-02 09:00:03,103.0,4
    2024-01-02 09:00:04,104.0,5
    2024-01-02 09:00:05,105.0,6
    2024-01-03 09:00:00,105.0,1
    2024-01-03 09:00:01,104.0,2
    2024-01-03 09:00:02,103.0,3
    2024-01-03 09:00:03,102.0,4
    2024-01-03 09:00:04,101.0,5
    2024-01-03 09:00:05,100.0,6
    2024-01-04 09:00:00,100.0,1
    2024-01-04 09:00:01,102.0,2
    2024-01-04 09:00:02,104.0,3
    2024-01-04 09:00:03,106.0,4
    2024-01-04 09:00:04,108.0,5
    2024-01-04 09:00:05,110.0,6
"""

# Orders fill from the next tick on, at the last price when it is better than the limit:
# buy at tick 1 (101), sell at tick 3 (103): +2 held 2 s; buy at tick 6 (105), sell at tick 9 (102):
# -3 held 3 s; buy at tick 13 (102), sell at tick 16 (108): +6 held 3 s.
SCRIPT = [[0, "buy", 200.0, 1], [2, "sell", 1.0, 1], [5, "buy", 200.0, 1], [8, "sell", 1.0, 1]]
SCRIPT += [[12, "buy", 200.0, 1], [15, "sell", 1.0, 1]]

PNL = [2.0, -3.0, 6.0]
BALANCE = [1002.0, 999.0, 1005.0]  # at each day's close; the position is flat at every close


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("figures")
    data = folder / "ticks.csv"
    data.write_text("\n".join(line.strip() for line in THREE_DAYS.strip().splitlines()) + "\n", encoding="utf-8")
    setting = folder / "setting.json"
    setting.write_text(json.dumps({"script": SCRIPT}), encoding="utf-8")
    out = folder / "out"
    args = ["--data", str(data), "--strategy", SCRIPTED, "--setting", str(setting), "--history-days", "0"]
    args += ["--rate", "0", "--slippage", "0", "--size", "1", "--capital", "1000", "--out", str(out)]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        assert main([*args, "--no-progress", "--no-chart"]) == 0
    return json.loads((out / "summary.json").read_text(encoding="utf-8")), printed.getvalue(), out


def _returns():
    balances = [1000.0, *BALANCE]
    return [math.log(b / a) for a, b in zip(balances, balances[1:])]


def _sortino():
    r = _returns()
    downside = math.sqrt(sum(min(x, 0.0) ** 2 for x in r) / len(r))
    return statistics.mean(r) / downside * math.sqrt(240)


def _calmar():
    annual = (BALANCE[-1] / 1000 - 1) * 100 / 3 * 240
    deepest = (999.0 - 1002.0) / 1002.0 * 100
    return annual / -deepest


EXPECTED = {
    "round_trips": 3,
    "profit_factor": (2 + 6) / 3,
    "expectancy": sum(PNL) / 3,
    "best_trade": 6.0,
    "worst_trade": -3.0,
    "sqn": math.sqrt(3) * statistics.mean(PNL) / statistics.stdev(PNL),
    "avg_trade_duration_minutes": (2 + 3 + 3) / 3 / 60,
    "max_trade_duration_minutes": 3 / 60,
    # Trading time: five one-second steps a day (the nights are left out), 15 s; held 2 + 3 + 3 s.
    "exposure_time_pct": 8 / 15 * 100,
    "buy_and_hold_return_pct": (110 / 100 - 1) * 100,
    "sortino_ratio": _sortino(),
    "calmar_ratio": _calmar(),
}


@pytest.mark.parametrize("name, value", EXPECTED.items(), ids=EXPECTED.keys())
def test_summary_holds_the_figure_worked_out_by_hand(run, name, value):
    summary, _, _ = run
    assert summary["total_net_pnl"] == pytest.approx(sum(PNL))  # the fixture made the trades it says
    assert summary[name] == pytest.approx(value, rel=1e-9)


PRINTED = {
    "profit factor": "2.67",
    "expectancy (mean round-trip PnL)": "1.67",
    "best round trip": "6.00",
    "worst round trip": "-3.00",
    "SQN": f"{EXPECTED['sqn']:.2f}",
    "mean round-trip duration": "0.0 min",
    "exposure time": "53.33 %",
    "buy and hold return": "10.00 %",
    "Sortino ratio": f"{EXPECTED['sortino_ratio']:.2f}",
    "Calmar ratio": f"{EXPECTED['calmar_ratio']:.2f}",
}


@pytest.mark.parametrize("label, text", PRINTED.items(), ids=PRINTED.keys())
def test_the_printout_and_the_report_show_the_figure(run, label, text):
    _, printed, out = run
    (line,) = [line for line in printed.splitlines() if line.startswith(label + "  ")]
    assert line.endswith(text), line
    page = (out / "report.html").read_text(encoding="utf-8")
    assert f"<th>{label}</th><td>{text}</td>" in page


def test_without_round_trips_the_trade_figures_are_absent_not_zero(tmp_path):
    data = tmp_path / "ticks.csv"
    data.write_text("\n".join(line.strip() for line in THREE_DAYS.strip().splitlines()) + "\n", encoding="utf-8")
    out = tmp_path / "out"
    args = ["--data", str(data), "--strategy", SCRIPTED, "--history-days", "0", "--out", str(out)]
    assert main([*args, "--no-progress", "--no-chart", "--no-report"]) == 0
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    assert summary["round_trips"] == 0
    absent = ["profit_factor", "expectancy", "best_trade", "worst_trade", "sqn", "avg_trade_duration_minutes"]
    assert {name: summary[name] for name in absent} == dict.fromkeys(absent)
    assert summary["exposure_time_pct"] == 0.0 and summary["buy_and_hold_return_pct"] == pytest.approx(10.0)
