"""load_bar: the minute bars before the test period reach the strategy during on_init, before on_start."""

from datetime import datetime

import numpy as np
import pytest
from orvan_ctastrategy.qmr import BarGenerator
from scripted_strategy import ScriptedStrategy
from wq_backtest import BacktestConfig, BacktestEngine, SettingError, build_result, load_market_data
from wq_backtest.data.bar_replay import replay_bars
from wq_backtest.run.minute_bars import minute_bars

THREE_DAYS = """
    datetime,last_price,volume
    2024-01-02 09:00:05,10.0,5
    2024-01-02 09:00:30,12.0,7
    2024-01-02 09:00:50,9.0,8
    2024-01-02 09:01:10,11.0,12
    2024-01-03 09:00:00.500,20.0,3
    2024-01-03 09:00:59.500,21.0,4
    2024-01-03 09:02:00,19.0,10
    2024-01-04 09:00:00,30.0,1
    2024-01-04 09:00:01,31.0,2
"""

DAY1 = [
    ("on_bar", datetime(2024, 1, 2, 9, 0), 10.0, 12.0, 9.0, 9.0, 3.0),
    ("on_bar", datetime(2024, 1, 2, 9, 1), 11.0, 11.0, 11.0, 11.0, 4.0),
]
# The new day's running volume starts again: its first tick adds nothing.
DAY2 = [
    ("on_bar", datetime(2024, 1, 3, 9, 0), 20.0, 21.0, 20.0, 21.0, 1.0),
    ("on_bar", datetime(2024, 1, 3, 9, 2), 19.0, 19.0, 19.0, 19.0, 6.0),
]


def run(path, **setting):
    """(the strategy's events, the result)."""
    data = load_market_data(path)
    engine = BacktestEngine(ScriptedStrategy, setting, data, BacktestConfig(history_days=2))
    result = build_result(engine.run())
    return engine.strategy.events, result


@pytest.mark.parametrize("days, bars", [(1, DAY2), (2, DAY1 + DAY2), (5, DAY1 + DAY2)])
def test_history_bars_come_between_on_init_and_on_start(write_csv, days, bars):
    events, result = run(write_csv(THREE_DAYS), history_days=days)
    assert events[0] == ("on_init",)
    start = events.index(("on_start",))
    # The first day of the three is not handed out when only one day is asked for.
    assert events[1:start] == bars
    assert [e[0] for e in events[start + 1 :]] == ["on_tick", "on_tick", "on_stop"]
    assert events[start + 1][2] == datetime(2024, 1, 4, 9, 0)
    assert result.history_bars == len(bars)


def test_asking_for_more_days_than_there_are_is_logged(write_csv):
    _, result = run(write_csv(THREE_DAYS), history_days=5)
    assert [line.message for line in result.logs] == [
        "load_bar(5): the data holds 2 trading day(s) before the test start"
    ]


def test_a_start_time_splits_history_from_the_test(write_csv):
    data = load_market_data(write_csv(THREE_DAYS))
    config = BacktestConfig(start=datetime(2024, 1, 3, 9, 1))
    engine = BacktestEngine(ScriptedStrategy, {"history_days": 1}, data, config)
    result = build_result(engine.run())
    events = engine.strategy.events
    assert events[1 : events.index(("on_start",))] == [DAY2[0]]
    assert result.summary.start == "2024-01-03 09:02:00.000"


def test_too_few_days_for_the_history_is_an_error(write_csv):
    data = load_market_data(write_csv(THREE_DAYS))
    with pytest.raises(SettingError, match="covers 3 trading day"):
        BacktestEngine(ScriptedStrategy, {}, data, BacktestConfig(history_days=3))


BARS = """
    datetime,open,high,low,close,volume
    2024-01-02 09:00:00,10,12,9,11,8
    2024-01-02 09:01:00,11,11.5,10,10.5,4
    2024-01-03 09:00:00,20,22,19,21,12
    2024-01-04 09:00:00,30,30,28,29,20
    2024-01-04 09:01:00,29,31,29,31,16
"""


def test_a_bar_file_hands_out_its_own_bars_as_history(write_csv):
    events, result = run(write_csv(BARS), history_days=2)
    assert events[1 : events.index(("on_start",))] == [
        ("on_bar", datetime(2024, 1, 2, 9, 0), 10.0, 12.0, 9.0, 11.0, 8.0),
        ("on_bar", datetime(2024, 1, 2, 9, 1), 11.0, 11.5, 10.0, 10.5, 4.0),
        ("on_bar", datetime(2024, 1, 3, 9, 0), 20.0, 22.0, 19.0, 21.0, 12.0),
    ]
    ticks = [e[2:] for e in events if e[0] == "on_tick"]
    # A falling bar visits its high before its low, a rising one its low first.
    assert ticks == [(datetime(2024, 1, 4, 9, 0, s), p) for s, p in [(0, 30.0), (15, 30.0), (30, 28.0), (45, 29.0)]] + [
        (datetime(2024, 1, 4, 9, 1, s), p) for s, p in [(0, 29.0), (15, 29.0), (30, 31.0), (45, 31.0)]
    ]


def test_replayed_bars_come_back_whole_through_the_hosts_bar_generator(write_csv):
    data = load_market_data(write_csv(BARS))
    rebuilt = []
    generator = BarGenerator(rebuilt.append)
    for i in range(len(data.ticks)):
        tick = type("T", (), {})()
        tick.datetime = data.ticks.times[i].astype(datetime)
        tick.last_price = float(data.ticks.last_price[i])
        tick.volume = float(data.ticks.volume[i])
        tick.symbol, tick.exchange, tick.open_interest, tick.gateway_name = "X", None, 0.0, ""
        generator.update_tick(tick)
    generator.generate()
    bars = data.bars
    assert [(b.datetime, b.open_price, b.high_price, b.low_price, b.close_price, b.volume) for b in rebuilt] == [
        (t.astype(datetime), o, h, low, c, v)
        for t, o, h, low, c, v in zip(bars.times, bars.open, bars.high, bars.low, bars.close, bars.volume)
    ]
    # The same holds for the backtester's own folding of ticks into bars.
    again = minute_bars(replay_bars(bars))
    assert again.volume.tolist() == bars.volume.tolist()
    assert again.close.tolist() == bars.close.tolist()
    for column in ("times", "open", "high", "low"):
        assert getattr(again, column).tolist() == getattr(bars, column).tolist(), column


@pytest.mark.parametrize(
    "start, history_days, first_tick",
    [
        (None, 0, "2024-01-02T09:00:05"),
        (None, 1, "2024-01-03T09:00:00.500"),
        (None, 2, "2024-01-04T09:00:00"),
        (datetime(2024, 1, 3, 9, 1), 0, "2024-01-03T09:02:00"),
        (datetime(2024, 1, 3, 9, 0, 0, 500_000), 0, "2024-01-03T09:00:00.500"),  # a tick at the start is in
        (datetime(2024, 1, 1), 2, "2024-01-02T09:00:05"),  # a start wins over the history days
    ],
)
def test_the_test_period_starts_where_the_engine_starts_replaying(write_csv, start, history_days, first_tick):
    from wq_backtest.run.period import period_start_index

    data = load_market_data(write_csv(THREE_DAYS))
    index = period_start_index(data.ticks, start, history_days)
    assert data.ticks.times[index] == np.datetime64(first_tick)
    engine = BacktestEngine(ScriptedStrategy, {}, data, BacktestConfig(start=start, history_days=history_days))
    assert engine.begin == index


@pytest.mark.parametrize(
    "start, history_days, message",
    [
        (None, 3, "covers 3 trading day(s), leaving none to test after 3 day(s) of history"),
        (datetime(2024, 1, 4, 9, 0, 2), 0, "no data at or after the start 2024-01-04 09:00:02 (the data ends at"),
    ],
)
def test_a_test_period_without_ticks_is_refused(write_csv, start, history_days, message):
    from wq_backtest.run.period import period_start_index

    data = load_market_data(write_csv(THREE_DAYS))
    with pytest.raises(SettingError) as caught:
        period_start_index(data.ticks, start, history_days)
    assert message in str(caught.value)
