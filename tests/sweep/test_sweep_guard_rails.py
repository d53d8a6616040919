"""A sweep that cannot say anything says so: values read before anything runs, failed and idle trials counted."""

import pytest

FAILS_ALWAYS = "sweep_strategies:AlwaysFailing"
FAILS_ON_4 = "sweep_strategies:FailingOnWQ1Is4"


@pytest.mark.parametrize(
    "vary, words",
    [
        ("WQ1=3-6", "--vary WQ1=3-6: WQibMinute parameter 'WQ1' takes an int, not '3-6' (a range is A:B"),
        ("WQ1=3,4.5", "--vary WQ1=3,4.5: WQibMinute parameter 'WQ1' takes an int, not '4.5'"),
        ("vol=one,two", "--vary vol=one,two: WQibMinute parameter 'vol' takes an int, not 'one'"),
        ("WQ1=3,3.0", "--vary WQ1=3,3.0: the value 3 is listed twice"),
    ],
)
def test_a_value_the_parameter_cannot_take_is_one_line_and_exit_2_before_anything_runs(
    sweep, tick_file, tmp_path, vary, words
):
    out = tmp_path / "sweep"
    code, printed, err = sweep("--data", tick_file, "--vary", vary, "--out", out, "--no-progress")
    assert (code, printed) == (2, "")
    assert err.count("\n") == 1 and err.startswith("wq-backtest sweep: error: ")
    assert words in err
    assert not out.exists()  # nothing ran, nothing was written


def test_values_are_read_as_the_declared_type_so_a_text_parameter_keeps_its_text(sweep, tick_file, tmp_path):
    from sweep_helpers import read_results

    out = tmp_path / "sweep"
    code, _, err = sweep(
        "--data", tick_file, "--vary", "direction=buy,sell", "--workers", "1", "--out", out, "--no-progress"
    )
    assert code == 0, err
    assert sorted(r["direction"] for r in read_results(out / "results.csv")) == ["buy", "sell"]


def test_a_sweep_whose_every_trial_failed_exits_3_with_the_first_error(sweep, tick_file, tmp_path):
    from sweep_helpers import read_results

    out = tmp_path / "sweep"
    code, printed, err = sweep(
        "--data",
        tick_file,
        "--strategy",
        FAILS_ALWAYS,
        "--vary",
        "WQ1=3,4",
        "--workers",
        "1",
        "--out",
        out,
        "--no-progress",
    )
    assert code == 3
    assert "wq-backtest sweep: error: every trial failed (2 of 2); the first: StrategyError: " in err
    assert "no setting works (WQ1=" in err
    assert "no trial has a sharpe_ratio" in printed
    assert [r["status"] for r in read_results(out / "results.csv")] == ["failed", "failed"]  # still written


def test_a_sweep_with_some_failed_trials_says_how_many_and_exits_0(sweep, tick_file, tmp_path):
    out = tmp_path / "sweep"
    code, _, err = sweep(
        "--data",
        tick_file,
        "--strategy",
        FAILS_ON_4,
        "--vary",
        "WQ1=3,4,5",
        "--workers",
        "1",
        "--out",
        out,
        "--no-progress",
    )
    assert code == 0
    lines = [line for line in err.splitlines() if "failed" in line]
    assert lines == [
        "wq-backtest sweep: warning: 1 of 3 trials failed (their errors are in results.csv); the first: "
        + lines[0].split("the first: ", 1)[1]
    ]
    assert "WQ1=4 divides by zero on purpose" in lines[0]


def test_trials_that_sent_no_order_are_counted(sweep, tick_file, tmp_path):
    from sweep_helpers import read_results

    out = tmp_path / "sweep"
    # WQ2 is 5: with WQ1 5 the two averages are the same line and never cross.
    code, _, err = sweep("--data", tick_file, "--vary", "WQ1=3,5", "--workers", "1", "--out", out, "--no-progress")
    assert code == 0
    assert "wq-backtest sweep: warning: 1 of 2 trials sent no order" in err
    rows = {r["WQ1"]: r for r in read_results(out / "results.csv")}
    assert rows["5"]["orders"] == "0" and rows["5"]["warnings"] == "no_orders"
    assert rows["3"]["warnings"] == ""


@pytest.mark.parametrize(
    "options, words",
    [
        (("--holdout", "0.2"), "the holdout part holds 1 trading day(s), fewer than 3"),
        (("--history-days", "4"), "the test period holds 2 trading day(s), fewer than 3"),
    ],
)
def test_a_short_search_or_holdout_period_is_warned_of(sweep, tick_file, tmp_path, options, words):
    out = tmp_path / "sweep"
    code, _, err = sweep(
        "--data", tick_file, "--vary", "WQ1=3,4", "--workers", "1", *options, "--out", out, "--no-progress"
    )
    assert code == 0
    assert f"wq-backtest sweep: warning: {words}" in err


SEMICOLON = [
    "--sep",
    ";",
    "--columns",
    "date=Date,time=Time,last_price=Last,volume=Size,bid_price_1=Bid,ask_price_1=Ask",
    "--time-format",
    "%Y.%m.%d %H:%M:%S.%f",
    "--volume",
    "per-trade",
]


def test_a_vendor_file_is_swept_through_the_adapter_and_its_read_options_are_journaled(sweep, tmp_path):
    from pathlib import Path

    from sweep_helpers import comparable, read_results
    from wq_backtest import load_market_data

    sample = Path(__file__).resolve().parents[2] / "samples" / "ticks_semicolon.csv"
    ticks = load_market_data(
        sample,
        **{
            "sep": ";",
            "time_format": "%Y.%m.%d %H:%M:%S.%f",
            "volume": "per-trade",
            "columns": "date=Date,time=Time,last_price=Last,volume=Size,bid_price_1=Bid,ask_price_1=Ask",
        },
    ).ticks
    plain = tmp_path / "plain.csv"
    with open(plain, "w", encoding="utf-8") as f:
        f.write("datetime,last_price,volume,bid_price_1,ask_price_1\n")
        for t, p, v, b, a in zip(
            ticks.times.astype("M8[ms]").astype(str),
            ticks.last_price,
            ticks.volume,
            ticks.bid_price_1,
            ticks.ask_price_1,
        ):
            f.write(f"{t.replace('T', ' ')},{float(p)!r},{float(v)!r},{float(b)!r},{float(a)!r}\n")
    grid = ("--vary", "WQ1=3,4", "--workers", "2", "--no-progress")
    code, _, err = sweep("--data", sample, *SEMICOLON, *grid, "--out", tmp_path / "vendor")
    assert code == 0, err
    code, _, err = sweep("--data", plain, *grid, "--out", tmp_path / "plain")
    assert code == 0, err
    vendor_rows = comparable(read_results(tmp_path / "vendor" / "results.csv"))
    plain_rows = comparable(read_results(tmp_path / "plain" / "results.csv"))
    assert vendor_rows == plain_rows and len(vendor_rows) == 2
    # The same file read otherwise is other data: its journal is refused.
    other = [*SEMICOLON[:-1], "cumulative"]
    code, printed, err = sweep("--data", sample, *other, *grid, "--out", tmp_path / "vendor")
    assert code == 2 and printed == ""
    assert "data_format.volume" in err
