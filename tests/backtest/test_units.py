"""One set of units in every output: a percent figure is named ``_pct`` and means the same everywhere.

One run and one sweep on the embedded data; every file they write is read here:
summary.json, daily.csv, round_trips.csv, trades.csv, report.html's statistics,
the printout, and the sweep's results.csv.
"""

import csv
import html
import json
import math
import re

import pytest
from wq_backtest import DEFAULT_FILE
from wq_backtest.cli import main

OLD_NAMES = {
    "win_rate",
    "return",
    "daily_return",
    "ddpercent",
    "max_ddpercent",
    "tick_max_ddpercent",
    "total_return",
    "annual_return",
    "return_std",
    "max_drawdown_duration",
}
PERCENT_WORDS = ("return", "rate", "percent", "pct")


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    import contextlib
    import io

    folder = tmp_path_factory.mktemp("units")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(io.StringIO()):
        assert main(["--set", "WQ1=3", "--out", str(folder / "run"), "--no-chart", "--no-progress"]) == 0
        code = main(
            [
                "sweep",
                "--data",
                str(DEFAULT_FILE),
                "--vary",
                "WQ1=3,4",
                "--workers",
                "1",
                "--out",
                str(folder / "sweep"),
                "--no-progress",
            ]
        )
    assert code == 0

    def rows(path):
        with open(path, encoding="utf-8", newline="") as f:
            return list(csv.DictReader(f))

    run = folder / "run"
    page = (run / "report.html").read_text(encoding="utf-8")
    table = {
        name: html.unescape(text)
        for name, text in re.findall(r'<tr data-name="([^"]+)"><th>[^<]*</th><td>([^<]*)</td></tr>', page)
    }
    return {
        "summary": json.loads((run / "summary.json").read_text(encoding="utf-8")),
        "daily": rows(run / "daily.csv"),
        "round_trips": rows(run / "round_trips.csv"),
        "trades": rows(run / "trades.csv"),
        "results": rows(folder / "sweep" / "results.csv"),
        "report": table,
        "printed": printed.getvalue(),
    }


def test_no_output_keeps_an_old_name_and_every_ratio_says_its_unit(outputs):
    names = {
        "summary.json": set(outputs["summary"]),
        "daily.csv": set(outputs["daily"][0]),
        "round_trips.csv": set(outputs["round_trips"][0]),
        "trades.csv": set(outputs["trades"][0]),
        "results.csv": set(outputs["results"][0]),
        "report.html": set(outputs["report"]),
    }
    for where, found in names.items():
        assert not (found & OLD_NAMES), where
        for name in found:
            if any(word in name for word in PERCENT_WORDS) and name != "return_drawdown_ratio":
                assert name.endswith("_pct"), f"{where}: {name}"
            if "duration" in name:
                assert name.endswith(("_days", "_minutes", "_s")), f"{where}: {name}"


def test_percent_figures_are_percent_in_every_file(outputs):
    s = outputs["summary"]
    assert s["round_trips"] > 0
    assert s["win_rate_pct"] == pytest.approx(s["winning_round_trips"] / s["round_trips"] * 100)
    assert s["total_return_pct"] == pytest.approx((s["end_balance"] / s["start_balance"] - 1) * 100)
    capital = s["start_balance"]
    balances = [capital] + [float(r["balance"]) for r in outputs["daily"]]
    for before, row in zip(balances, outputs["daily"]):
        assert float(row["return_pct"]) == pytest.approx(math.log(float(row["balance"]) / before) * 100)
    assert min(float(r["drawdown_pct"]) for r in outputs["daily"]) == pytest.approx(s["max_drawdown_pct"])
    assert s["daily_return_pct"] == pytest.approx(
        sum(float(r["return_pct"]) for r in outputs["daily"]) / len(outputs["daily"])
    )
    for trip in outputs["round_trips"]:
        sign = 1 if trip["side"] == "long" else -1
        moved = sign * (float(trip["exit_price"]) / float(trip["entry_price"]) - 1) * 100
        assert float(trip["return_pct"]) == pytest.approx(moved, abs=1e-6)
    wins = sum(1 for t in outputs["round_trips"] if float(t["pnl"]) > 0)
    assert wins / len(outputs["round_trips"]) * 100 == pytest.approx(s["win_rate_pct"])


def test_the_printout_and_the_report_show_the_summarys_percent(outputs):
    s, report, printed = outputs["summary"], outputs["report"], outputs["printed"]
    shown = {
        "win_rate_pct": f"{s['win_rate_pct']:.1f} %",
        "total_return_pct": f"{s['total_return_pct']:.2f} %",
        "max_drawdown_pct": f"{s['max_drawdown_pct']:.2f} %",
        "tick_max_drawdown_pct": f"{s['tick_max_drawdown_pct']:.2f} %",
        "daily_return_pct": f"{s['daily_return_pct']:.4f} %",
        "max_drawdown_duration_days": f"{s['max_drawdown_duration_days']} days",
    }
    for name, text in shown.items():
        assert report[name] == text, name
        assert re.search(rf"^.+\s{re.escape(text)}$", printed, re.M), name


def test_the_sweeps_rows_carry_the_same_figures_under_the_same_names(outputs):
    row = next(r for r in outputs["results"] if r["WQ1"] == "3")
    s = outputs["summary"]
    for name in (
        "win_rate_pct",
        "total_return_pct",
        "max_drawdown_pct",
        "daily_return_pct",
        "max_drawdown_duration_days",
    ):
        assert float(row[name]) == pytest.approx(s[name]), name


def test_trades_csv_says_side_and_effect_in_plain_words_beside_the_engines_values(outputs):
    words = {
        ("多", "开"): ("buy", "open"),
        ("空", "平"): ("sell", "close"),
        ("空", "开"): ("sell", "open"),
        ("多", "平"): ("buy", "close"),
    }
    trades = outputs["trades"]
    assert trades
    for trade in trades:
        assert (trade["side"], trade["effect"]) == words[(trade["direction"], trade["offset"])]
