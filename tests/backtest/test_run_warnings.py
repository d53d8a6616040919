"""Runs that finish but say little: a one-line warning on stderr and a mark in summary.json, exit 0."""

import json

import pytest
from hand_made import TICKS
from wq_backtest.cli import main

SCRIPTED = "scripted_strategy:ScriptedStrategy"

BARS = """
    datetime,open,high,low,close,volume
    2024-01-02 09:00,100,101,99,100,10
    2024-01-02 09:01,100,102,100,101,10
    2024-01-03 09:00,101,103,100,102,10
    2024-01-04 09:00,102,104,101,103,10
    2024-01-05 09:00,103,104,102,104,10
"""


def _run(capsys, tmp_path, *args):
    out = tmp_path / "out"
    code = main([*map(str, args), "--out", str(out), "--no-chart", "--no-report", "--no-progress"])
    captured = capsys.readouterr()
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8")) if code == 0 else None
    return code, captured.err, summary


@pytest.mark.parametrize(
    "case, args, codes",
    [
        # The warning's example in docs/output-files.md: WQ2 is 5 by default, so WQ1=5 gives one average twice.
        ("no order", ("--set", "WQ1=5"), {"no_orders"}),
        ("a normal run", ("--set", "WQ1=3"), set()),
        ("one day to test", ("--history-days", "5"), {"short_test_period"}),
        # The strategy refuses a direction it does not know in on_start and stays off.
        ("not trading", ("--set", "direction=long"), {"not_trading"}),
        ("every order rejected", ("--set", "vol=0"), {"all_orders_rejected"}),
    ],
)
def test_the_embedded_data(capsys, tmp_path, case, args, codes):
    code, err, summary = _run(capsys, tmp_path, *args)
    assert code == 0
    assert set(summary["warnings"]) == codes
    warned = [line for line in err.splitlines() if line.startswith("wq-backtest: warning: ")]
    assert len(warned) == len(codes)
    for text in summary["warnings"].values():
        assert f"wq-backtest: warning: {text}" in err
    if "no_orders" in codes:
        assert "sent no order" in summary["warnings"]["no_orders"] and summary["orders"] == 0
    if "not_trading" in codes:  # the strategy's own line saying why is quoted
        assert "direction not in 'buy' or 'sell'" in summary["warnings"]["not_trading"]
        assert summary["started"] is False and summary["orders"] == 0
    if "all_orders_rejected" in codes:
        orders = summary["orders"]
        assert orders > 0 and summary["rejected_orders"] == orders
        assert f"every one of the {orders} order(s)" in summary["warnings"]["all_orders_rejected"]
        assert f"volume 0 is not positive ({orders})" in summary["warnings"]["all_orders_rejected"]


def test_bar_data_for_a_strategy_that_folds_ticks_is_warned_of(capsys, tmp_path, write_csv):
    data = write_csv(BARS)
    code, err, summary = _run(capsys, tmp_path, "--data", data, "--history-days", "1", "--bar-time", "start")
    assert code == 0
    assert "bar_data_for_tick_strategy" in summary["warnings"]
    assert "the data is minute bars but the strategy builds its bars from ticks" in err
    # A strategy without a bar generator of its own is not warned of it.
    code, err, summary = _run(capsys, tmp_path, "--data", data, "--strategy", SCRIPTED, "--bar-time", "start")
    assert code == 0 and "bar_data_for_tick_strategy" not in summary["warnings"]


def test_how_bar_times_were_read_is_noted_unless_the_user_said(capsys, tmp_path, write_csv):
    data = write_csv(BARS)
    _, err, _ = _run(capsys, tmp_path, "--data", data, "--strategy", SCRIPTED)
    assert "wq-backtest: note: bar times are read as the start of each minute; give --bar-time end" in err
    _, err, _ = _run(capsys, tmp_path, "--data", data, "--strategy", SCRIPTED, "--bar-time", "start")
    assert "note: bar times" not in err


def test_a_hand_made_day_warns_of_its_short_test_period_only(capsys, tmp_path, write_csv):
    setting = tmp_path / "setting.json"
    setting.write_text(json.dumps({"script": [[1, "buy", 101.0, 1]]}), encoding="utf-8")
    code, err, summary = _run(
        capsys,
        tmp_path,
        "--data",
        write_csv(TICKS),
        "--strategy",
        SCRIPTED,
        "--history-days",
        "0",
        "--setting",
        setting,
    )
    assert code == 0
    assert list(summary["warnings"]) == ["short_test_period"]
    assert "the test period holds 1 trading day(s), fewer than 3" in err
