"""Smaller parts: setting values, round-trip pairing, Sharpe ratio, tick records, progress bar."""

import io
from datetime import datetime

import numpy as np
import pytest
from orvan_ctastrategy.qmr import Direction, Exchange, Offset, TickData
from scripted_strategy import ScriptedStrategy
from wq_backtest import SettingError
from wq_backtest.output.progress import ProgressBar
from wq_backtest.results.statistics import max_drawdown, round_trips, sharpe_ratio
from wq_backtest.run.ledger import Fill
from wq_backtest.run.settings import build_setting, parse_value
from wq_backtest.run.tick_loop import make_tick, tick_class


@pytest.mark.parametrize(
    "text, value",
    [
        ("5", 5),
        ("-3", -3),
        ("5.5", 5.5),
        ("1e3", 1000.0),
        ("buy", "buy"),
        ("nan", "nan"),
        ("", ""),
        (" sell", " sell"),  # text keeps its blanks: the strategy decides what to make of them
    ],
)
def test_set_values_are_int_float_or_text(text, value):
    parsed = parse_value(text)
    assert parsed == value and type(parsed) is type(value)


def test_unknown_parameter_names_are_refused():
    with pytest.raises(SettingError, match=r"has no parameter 'scirpt' \(its parameters: script, history_days\)"):
        build_setting(ScriptedStrategy, None, ["scirpt=1"])


def fill(k, direction, price, volume, pos, cost=0.0):
    return Fill(k, datetime(2024, 1, 2), str(k), str(k), direction, Offset.NONE, price, volume, cost, 0.0, pos, 0.0)


def test_round_trips_pair_closing_volume_with_the_oldest_open_volume():
    long, short = Direction.LONG, Direction.SHORT
    fills = [
        fill(0, long, 10.0, 1, 1, cost=1.0),
        fill(1, long, 12.0, 2, 3),
        fill(2, short, 13.0, 2, 1, cost=2.0),
        fill(3, short, 11.0, 3, -2),
    ]  # the last one closes 1 and opens a short of 2
    trips = [(t.open_fill, t.close_fill, t.volume, t.entry_price, t.exit_price, t.pnl) for t in round_trips(fills, 10)]
    assert trips == [
        (0, 2, 1, 10.0, 13.0, pytest.approx(30 - 1.0 - 1.0)),
        (1, 2, 1, 12.0, 13.0, pytest.approx(10 - 1.0)),
        (1, 3, 1, 12.0, 11.0, pytest.approx(-10)),
    ]


def test_sharpe_ratio_of_daily_returns_annualised_with_240_days():
    # Returns of 1 % and 3 %: mean 2 %, sample deviation 1.4142 %.
    assert sharpe_ratio(np.array([0.01, 0.03])) == pytest.approx(2 / 2**0.5 * 240**0.5)
    assert sharpe_ratio(np.array([0.01, 0.01])) is None  # no spread
    assert sharpe_ratio(np.array([0.01])) is None


@pytest.mark.parametrize(
    "capital, expected",
    [
        (None, (-1.0, -1 / 101 * 100)),  # from the peak of 101
        (100.0, (-3.0, -3.0)),  # the capital is the first peak: a fall below it from the first tick counts
    ],
)
def test_tick_drawdown_is_signed_and_measured_from_the_running_peak(capital, expected):
    assert max_drawdown(np.array([97.0, 101.0, 100.0]), capital) == pytest.approx(expected)
    assert max_drawdown(np.array([100.0, 101.0]), capital) == (0.0, 0.0)


def test_backtest_ticks_are_full_tick_records():
    cls = tick_class("AB", Exchange.SHFE)
    moment = datetime(2024, 1, 2, 9, 0, 1)
    a = make_tick(cls, moment, 10.5, 7.0, 10.0, 11.0)
    b = make_tick(cls, moment, 11.5, 8.0)
    reference = TickData(
        "AB",
        Exchange.SHFE,
        moment,
        volume=7.0,
        last_price=10.5,
        bid_price_1=10.0,
        ask_price_1=11.0,
        gateway_name="BACKTEST",
    )
    assert isinstance(a, TickData)
    assert repr(a).split("(", 1)[1] == repr(reference).split("(", 1)[1]
    assert (a.vt_symbol, a.open_interest, a.localtime) == ("AB.SHFE", 0.0, None)
    assert (a.last_price, b.last_price) == (10.5, 11.5)  # separate objects a strategy may keep
    a.name = "changed"
    assert b.name == ""


def test_progress_stays_quiet_for_short_runs_and_then_draws_one_line():
    now = [0.0]
    stream = io.StringIO()
    bar = ProgressBar(stream=stream, delay=2.0, interval=0.5, width=10, clock=lambda: now[0])
    now[0] = 1.0
    bar(100, 1000)
    assert stream.getvalue() == ""
    now[0] = 2.5
    bar(500, 1000)
    assert stream.getvalue() == "\rbacktest [#####-----]  50.0% 500/1,000 ticks, 200/s"
    now[0] = 2.6
    bar(600, 1000)  # too soon to redraw
    assert stream.getvalue().count("\r") == 1
    bar.finish()
    assert stream.getvalue().endswith("100.0% 1,000/1,000 ticks, 385/s\n")
    assert stream.getvalue().count("\r") == 2


def test_a_bar_that_reached_the_end_is_not_drawn_again():
    stream = io.StringIO()
    now = [0.0]
    bar = ProgressBar(stream=stream, delay=0.0, clock=lambda: now[0])
    now[0] = 1.0
    bar(10, 10)
    bar.finish()
    assert stream.getvalue() == "\rbacktest [" + "#" * 30 + "] 100.0% 10/10 ticks, 10/s\n"


def test_finish_writes_nothing_when_the_bar_never_showed():
    stream = io.StringIO()
    bar = ProgressBar(stream=stream, clock=lambda: 0.0)
    bar(10, 10)
    bar.finish()
    assert stream.getvalue() == ""
