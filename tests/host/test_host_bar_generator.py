"""BarGenerator: ticks in, finished one-minute bars out through on_bar."""

import pytest
from host_test_helpers import at, make_tick
from orvan_ctastrategy.qmr import BarData, BarGenerator, Exchange, Interval


@pytest.fixture
def bars():
    return []


@pytest.fixture
def bg(bars):
    return BarGenerator(bars.append)


def feed(bg, ticks):
    for clock, price, volume in ticks:
        bg.update_tick(make_tick(clock, price, volume))


def ohlcv(bar):
    return (bar.datetime, bar.open_price, bar.high_price, bar.low_price, bar.close_price, bar.volume)


MINUTE_0900 = [
    ("09:00:01", 10.0, 100.0),
    ("09:00:20", 12.0, 103.0),
    ("09:00:40", 9.0, 110.0),
    ("09:00:59.999999", 11.0, 111.0),
]


def test_first_tick_of_next_minute_delivers_the_finished_bar(bg, bars):
    feed(bg, MINUTE_0900)
    assert bars == []
    feed(bg, [("09:01:00", 13.0, 120.0)])
    assert [ohlcv(b) for b in bars] == [(at("09:00:00"), 10.0, 12.0, 9.0, 11.0, 11.0)]
    finished = bars[0]
    assert (finished.symbol, finished.exchange, finished.interval, finished.gateway_name) == (
        "IB2406",
        Exchange.LOCAL,
        Interval.MINUTE,
        "TEST",
    )
    # The tick that closed 09:00 opened 09:01 and its volume went there.
    assert ohlcv(bg.bar) == (at("09:01:00"), 13.0, 13.0, 13.0, 13.0, 9.0)


def test_on_bar_runs_inside_update_tick(bars):
    seen_inside = []

    def on_bar(bar):
        seen_inside.append(bar.datetime)
        raise RuntimeError("from on_bar")

    bg = BarGenerator(on_bar)
    feed(bg, [("09:00:05", 10.0, 0.0)])
    with pytest.raises(RuntimeError, match="from on_bar"):
        bg.update_tick(make_tick("09:01:05", 11.0, 1.0))
    assert seen_inside == [at("09:00:00")]
    # The failing callback did not leave the old bar behind to be delivered again.
    seen_inside.clear()
    with pytest.raises(RuntimeError):
        bg.update_tick(make_tick("09:02:00", 12.0, 2.0))
    assert seen_inside == [at("09:01:00")]


def test_minutes_without_ticks_produce_no_bars(bg, bars):
    feed(bg, [("09:00:10", 10.0, 0.0), ("09:04:10", 11.0, 5.0), ("09:04:50", 12.0, 6.0), ("10:00:00", 9.0, 6.0)])
    assert [ohlcv(b) for b in bars] == [
        (at("09:00:00"), 10.0, 10.0, 10.0, 10.0, 0.0),
        (at("09:04:00"), 11.0, 12.0, 11.0, 12.0, 6.0),
    ]


@pytest.mark.parametrize(
    "cumulative, bar_volume",
    [
        pytest.param([0.0, 5.0, 5.0, 12.0], 12.0, id="rising"),
        pytest.param([100.0, 130.0], 30.0, id="first-tick-has-no-baseline"),
        pytest.param([500.0, 10.0, 25.0], 15.0, id="reset-adds-nothing"),
        pytest.param([7.0, 7.0, 7.0], 0.0, id="flat"),
    ],
)
def test_bar_volume_is_the_increase_of_cumulative_volume(bg, cumulative, bar_volume):
    feed(bg, [(f"09:00:{10 + i:02d}", 10.0, v) for i, v in enumerate(cumulative)])
    assert bg.generate().volume == bar_volume


def test_ticks_without_a_price_are_ignored(bg, bars):
    feed(bg, [("09:00:01", 10.0, 100.0), ("09:00:30", 0.0, 150.0), ("09:01:30", 0.0, 160.0), ("09:00:50", 11.0, 170.0)])
    # The priceless ticks neither opened a minute, nor moved the clock, nor set prices.
    assert bars == []
    assert ohlcv(bg.bar) == (at("09:00:00"), 10.0, 11.0, 10.0, 11.0, 70.0)
    assert bg.last_tick.datetime == at("09:00:50")


@pytest.mark.parametrize(
    "late_clock",
    [
        pytest.param("09:01:29", id="before-previous-tick"),
        pytest.param("09:00:59", id="before-current-bar-minute"),
    ],
)
def test_a_tick_older_than_the_previous_one_is_rejected(bg, bars, late_clock):
    feed(bg, [("09:00:10", 10.0, 1.0), ("09:01:30", 11.0, 2.0)])
    with pytest.raises(ValueError) as caught:
        bg.update_tick(make_tick(late_clock, 12.0, 3.0))
    message = str(caught.value)
    assert at(late_clock).isoformat() in message
    assert at("09:01:30").isoformat() in message
    # Nothing of the rejected tick reached the bar.
    assert ohlcv(bg.bar) == (at("09:01:00"), 11.0, 11.0, 11.0, 11.0, 1.0)
    assert len(bars) == 1


def test_ticks_with_the_same_time_are_accepted(bg):
    feed(bg, [("09:00:10", 10.0, 1.0), ("09:00:10", 9.5, 4.0)])
    assert ohlcv(bg.bar) == (at("09:00:00"), 10.0, 10.0, 9.5, 9.5, 3.0)


def test_generate_flushes_the_bar_being_built(bg, bars):
    assert bg.generate() is None
    assert bars == []
    feed(bg, [("09:00:10", 10.0, 1.0), ("09:00:20", 10.5, 3.0)])
    flushed = bg.generate()
    assert bars == [flushed]
    assert ohlcv(flushed) == (at("09:00:00"), 10.0, 10.5, 10.0, 10.5, 2.0)
    assert bg.generate() is None
    assert bars == [flushed]


def test_after_generate_the_next_tick_starts_a_new_bar_keeping_volume_baseline(bg, bars):
    feed(bg, [("09:00:10", 10.0, 1.0)])
    bg.generate()
    feed(bg, [("09:03:00", 12.0, 6.0)])
    assert len(bars) == 1
    assert ohlcv(bg.bar) == (at("09:03:00"), 12.0, 12.0, 12.0, 12.0, 5.0)


def test_minute_bars_merge_into_window_bars():
    window_bars = []
    bg = BarGenerator(lambda bar: None, window=3, on_window_bar=window_bars.append)
    for minute, (o, h, l, c, v) in enumerate([(1, 2, 1, 2, 1), (2, 5, 2, 4, 2), (4, 4, 0.5, 3, 3), (3, 3, 3, 3, 4)]):
        bg.update_bar(
            BarData(
                "IB2406",
                Exchange.LOCAL,
                at(f"09:{minute:02d}:00"),
                open_price=o,
                high_price=h,
                low_price=l,
                close_price=c,
                volume=v,
            )
        )
    assert [ohlcv(b) for b in window_bars] == [(at("09:00:00"), 1, 5, 0.5, 3, 6)]
    assert ohlcv(bg.window_bar) == (at("09:03:00"), 3, 3, 3, 3, 4)
