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


def _sweep_bytes(*args, cwd):
    """wq-backtest with arguments as bytes, as a shell passes `$'\\xff'`; -> (status, stdout, stderr)."""
    import os
    import subprocess
    import sys

    from sweep_helpers import child_env

    argv = [
        os.fsencode(sys.executable),
        b"-m",
        b"wq_backtest",
        *(a if isinstance(a, bytes) else os.fsencode(a) for a in args),
    ]
    done = subprocess.run(argv, cwd=cwd, env=child_env(), capture_output=True, timeout=600)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")  # strict: the text is UTF-8


WALK = (b"--train", b"4", b"--test", b"3", b"--history-days", b"3")


@pytest.mark.parametrize("command", [b"sweep", b"walkforward"])
def test_a_data_file_whose_name_is_not_utf8_is_read_and_its_name_shown_escaped(tmp_path, command):
    """A Linux file name may hold any bytes: the file is read, and its name reaches the pages, the JSON and the
    terminal with those bytes as \\xNN."""
    import os

    from sweep_helpers import write_ticks

    data = write_ticks(tmp_path / "ticks.csv", days=14)
    odd = os.fsencode(tmp_path) + b"/t\xff.csv"
    os.rename(data, odd)
    args = [command, b"--data", odd, b"--vary", b"WQ1=3,4", b"--workers", b"1", b"--out", b"out", b"--no-progress"]
    code, printed, err = _sweep_bytes(*args, *(WALK if command == b"walkforward" else ()), cwd=tmp_path)
    assert code == 0, err
    assert "Traceback" not in err
    assert "t\\xff.csv" in printed
    page = (tmp_path / "out" / "report.html").read_text(encoding="utf-8")
    assert "t\\xff.csv" in page


TEXT_OPTIONS = [(b"--symbol", b"rb\xff.SHFE"), (b"--name", b"wq\xff"), (b"--set", b"direction=\xff")]
SEARCH_OPTIONS = [(b"--vary", b"WQ1=3,\xff"), (b"--target", b"sharpe\xff")]


@pytest.mark.parametrize(
    "command, option, value",
    [(b"run", *o) for o in TEXT_OPTIONS]
    + [(c, *o) for c in (b"sweep", b"walkforward") for o in TEXT_OPTIONS + SEARCH_OPTIONS],
)
def test_a_text_option_that_is_not_utf8_is_refused_in_one_line(tmp_path, command, option, value):
    """A symbol, a name or a parameter's value goes into the strategy, the pages and the journal as text: bytes
    that are not UTF-8 there are a mistake, said in one line before anything runs."""
    code, printed, err = _sweep_bytes(command, option, value, b"--out", b"out", b"--no-progress", cwd=tmp_path)
    assert (code, printed) == (2, "")
    assert err.count("\n") == 1, err
    shown = value.decode("utf-8", "backslashreplace")
    name = "wq-backtest" if command == b"run" else f"wq-backtest {command.decode()}"
    assert err == f"{name}: error: argument {option.decode()}: '{shown}' is not UTF-8 text\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("search", ["random", "tpe", "cmaes"])
@pytest.mark.parametrize("seed, same_as", [(2**32 - 1, None), (2**64 + 5, 5)])
def test_any_seed_from_zero_up_is_taken_and_wraps_at_32_bits(sweep, tick_file, tmp_path, search, seed, same_as):
    """The samplers seed trial k with (--seed + k) modulo 2**32: the last 32-bit seed runs on past its first
    trial, and a seed past 32 bits proposes what its remainder proposes."""
    from sweep_helpers import read_results

    varied = ("--vary", "WQ1=3:8", "--vary", "WQ2=7:12") if search == "cmaes" else ("--vary", "WQ1=3:8")
    runs = []
    for given in (seed, same_as) if same_as is not None else (seed,):
        out = tmp_path / f"seed-{given}"
        code, _, err = sweep(
            "--data", tick_file, *varied, "--search", search, "--trials", "3", "--seed", given,
            "--workers", "1", "--reports", "0", "--out", out, "--no-progress",
        )  # fmt: skip
        assert code == 0, err
        rows = read_results(out / "results.csv")
        assert len(rows) == 3 and all(r["status"] == "ok" for r in rows)
        runs.append(sorted((r["WQ1"], r.get("WQ2")) for r in rows))
    assert runs[0] == runs[-1]


@pytest.mark.parametrize(
    "strategy, code, words",
    [
        ("MessageCannotPrint", 3, "the first: StrategyError: on_tick at 2024-03-04 09:00:00.000: TextRaises: "
         "<unprintable TextRaises>"),
        ("LogsThenRaises", 3, r"ValueError: bad \ud800 text"),
        ("MissingParameter", 2, "MissingParameter.parameters names 'nope', which the class does not define"),
    ],
)  # fmt: skip
def test_a_trial_error_without_printable_text_fails_the_trials_in_one_line(tmp_path, tick_file, strategy, code, words):
    """The trial's error goes into the journal (UTF-8 only) and the one line: a stand-in for a message that
    cannot be made, lone surrogates escaped; a parameter list naming what the class lacks is refused at once."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    from sweep_helpers import child_env, journal_count

    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(Path(__file__).parents[1]), env["PYTHONPATH"]])
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "wq_backtest",
            "sweep",
            "--data",
            str(tick_file),
            "--strategy",
            f"unprintable_strategies:{strategy}",
        ]
        + [
            "--vary",
            "vol=1,2",
            "--history-days",
            "0",
            "--workers",
            "1",
            "--out",
            str(tmp_path / "out"),
            "--no-progress",
        ],
        env=env,
        capture_output=True,
        text=True,
        errors="strict",
        timeout=600,
    )
    assert done.returncode == code, done.stderr
    assert "Traceback" not in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("wq-backtest sweep: error: ") and words in done.stderr
    assert journal_count(tmp_path / "out" / "journal.sqlite") == (2 if code == 3 else 0)
