"""The data adapter: files laid out otherwise (names, separators, time layouts, zones, volume kinds).

The sample files in samples/ hold the same market as the embedded data set
(every 8th tick, and its minute bars) in three vendors' shapes; read through
the adapter each must give that market back exactly.
"""

import gzip
import textwrap
from pathlib import Path

import numpy as np
import pytest
from wq_backtest import DEFAULT_FILE, BacktestError, DataError, SettingError, load_market_data
from wq_backtest.run.minute_bars import minute_bars

SAMPLES = Path(__file__).resolve().parents[2] / "samples"
EVERY = 8

SEMICOLON = dict(
    sep=";",
    columns="date=Date,time=Time,last_price=Last,volume=Size,bid_price_1=Bid,ask_price_1=Ask",
    time_format="%Y.%m.%d %H:%M:%S.%f",
    volume="per-trade",
)
EPOCH = dict(
    columns={"datetime": "timestamp", "last_price": "price", "volume": "qty"},
    time_format="epoch-ms",
    tz="Asia/Shanghai",
    volume="per-trade",
)
US_BARS = dict(columns="date=Date,time=Time", time_format="%m/%d/%Y %H:%M", bar_time="end")


@pytest.fixture(scope="module")
def embedded():
    return load_market_data(DEFAULT_FILE, use_cache=False)


@pytest.mark.parametrize("name, options", [("ticks_semicolon.csv", SEMICOLON), ("ticks_epoch_ms.csv", EPOCH)])
def test_tick_samples_give_back_the_embedded_ticks(embedded, name, options):
    data = load_market_data(SAMPLES / name, **options)
    want = embedded.ticks
    keep = np.arange(0, len(want), EVERY)
    assert data.kind == "tick"
    assert data.ticks.times.tolist() == want.times[keep].tolist()  # local exchange time
    assert data.ticks.last_price.tolist() == want.last_price[keep].tolist()
    # The per-trade sizes add up to the day's running total again, from 0 at each new day.
    assert data.ticks.volume.tolist() == want.volume[keep].tolist()
    if "bid_price_1" in str(options["columns"]):
        assert data.ticks.bid_price_1.tolist() == want.bid_price_1[keep].tolist()
    assert data.notes == ()


def test_bar_sample_stamped_at_the_end_gives_bars_stamped_at_their_start(embedded):
    data = load_market_data(SAMPLES / "bars_us_end.csv", **US_BARS)
    want = minute_bars(embedded.ticks)
    assert data.kind == "bar"
    assert data.bars.times.tolist() == want.times.tolist()
    for column in ("open", "high", "low", "close", "volume"):
        assert getattr(data.bars, column).tolist() == getattr(want, column).tolist(), column
    assert data.notes == ()  # the user said which end the times stamp


def test_the_same_bars_read_without_bar_time_are_a_minute_late_and_say_how_they_were_read(embedded):
    options = dict(US_BARS, bar_time=None)
    data = load_market_data(SAMPLES / "bars_us_end.csv", **options)
    late = data.bars.times - minute_bars(embedded.ticks).times
    assert set(late.astype("m8[s]").astype(int).tolist()) == {60}
    assert any("--bar-time end" in note for note in data.notes)


def test_samples_match_what_their_generator_writes():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, str(SAMPLES / "make_samples.py"), "--check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def _file(tmp_path, text, name="data.csv"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")
    return path


@pytest.mark.parametrize(
    "stamp, options",
    [
        ("2024-01-02T01:00:00+00:00", dict(tz="Asia/Shanghai")),
        ("2024-01-02T01:00:00Z", dict(tz="Asia/Shanghai")),
        ("2024-01-02 09:00:00+08:00", dict(tz="Asia/Shanghai")),
        ("2024-01-01 20:00:00-05:00", dict(tz="Asia/Shanghai")),
        ("1704157200", dict(tz="Asia/Shanghai", time_format="epoch-s")),
        ("1704157200000000", dict(tz="Asia/Shanghai", time_format="epoch-us")),
        ("1704157200000000000", dict(tz="Asia/Shanghai", time_format="epoch-ns")),
        ("2024-01-02 01:00:00", dict(tz="Asia/Shanghai", data_tz="UTC")),
        ("02.01.2024 01:00", dict(tz="Asia/Shanghai", data_tz="UTC", time_format="%d.%m.%Y %H:%M")),
        ("20240102 090000", dict(time_format="%Y%m%d %H%M%S")),
    ],
)
def test_times_go_to_the_exchanges_local_time(tmp_path, stamp, options):
    path = _file(tmp_path, f"datetime,last_price,volume\n{stamp},100,1\n")
    data = load_market_data(path, **options)
    assert data.ticks.times.tolist() == [np.datetime64("2024-01-02T09:00:00", "us").item()]


def test_a_change_of_summer_time_inside_the_file_keeps_the_local_clock(tmp_path):
    # New York: 01:59 before the change is 06:59 UTC, 03:00 after it is 07:00 UTC.
    path = _file(
        tmp_path,
        """
        datetime,last_price,volume
        2024-03-10 01:59:00-05:00,100,1
        2024-03-10 03:00:00-04:00,101,2
        """,
    )
    data = load_market_data(path, tz="America/New_York")
    assert [str(t) for t in data.ticks.times.astype("M8[s]")] == ["2024-03-10T01:59:00", "2024-03-10T03:00:00"]


def test_per_trade_volume_restarts_at_each_trading_day(tmp_path):
    path = _file(
        tmp_path,
        """
        time;price;size
        2024-01-02 09:00:00;100;5
        2024-01-02 09:00:01;101;3
        2024-01-03 09:00:00;102;4
        2024-01-03 09:00:01;103;1
        """,
    )
    data = load_market_data(path, sep=";", columns="datetime=time,last_price=price,volume=size", volume="per-trade")
    assert data.ticks.volume.tolist() == [5, 8, 4, 5]


def test_per_trade_sizes_read_as_running_totals_are_pointed_out(tmp_path):
    path = _file(
        tmp_path,
        """
        datetime,last_price,volume
        2024-01-02 09:00:00,100,5
        2024-01-02 09:00:01,101,3
        2024-01-02 09:00:02,101,7
        """,
    )
    data = load_market_data(path)
    assert len(data.notes) == 1
    assert "falls within a day at tick 2 (5 then 3)" in data.notes[0] and "--volume per-trade" in data.notes[0]
    assert load_market_data(path, volume="per-trade").notes == ()


def test_columns_map_case_insensitively_and_other_columns_are_left_alone(tmp_path):
    path = _file(tmp_path, "Symbol,TIME,Price,Vol\nX,2024-01-02 09:00:00,100,1\n")
    data = load_market_data(path, columns="datetime=time,last_price=price,volume=vol")
    assert data.ticks.last_price.tolist() == [100.0]


TICKS = "datetime,last_price,volume\n2024-01-02 09:00:00,100,1\n"

# (file text, options, error class, line or None, what the message says)
REFUSALS = {
    "mapped to a column the file lacks": (
        "timestamp,price,qty\n1,100,1\n",
        dict(columns="datetime=ts,last_price=price,volume=qty"),
        DataError,
        1,
        "--columns maps datetime to 'ts', which the header does not have (the file's columns: timestamp, price, qty)",
    ),
    "a needed column left unmapped": (
        "timestamp,price,qty\n1,100,1\n",
        dict(columns="datetime=timestamp,last_price=price"),
        DataError,
        1,
        "a tick file needs volume: map it with --columns NAME=COLUMN (the file's columns: timestamp, price, qty)",
    ),
    "no layout at all": (
        "a,b\n1,2\n",
        dict(sep=","),
        BacktestError,
        1,
        "name the file's own columns with --columns",
    ),
    "not a column of ours": (TICKS, dict(columns="stamp=datetime"), SettingError, None, "'stamp' is not a column"),
    "a date without a time": (TICKS, dict(columns="date=datetime"), SettingError, None, "needs a time column"),
    "a malformed mapping": (TICKS, dict(columns="datetime"), SettingError, None, "expected OURS=THEIRS"),
    "a separator of two characters": (TICKS, dict(sep=";;"), SettingError, None, "one character"),
    "an unknown zone": (TICKS, dict(tz="Mars/Olympus"), SettingError, None, "'Mars/Olympus': not a time zone"),
    "data zone without the exchange's": (TICKS, dict(data_tz="UTC"), SettingError, None, "--data-tz needs --tz"),
    "a layout without a directive": (TICKS, dict(time_format="YYYY"), SettingError, None, "a strptime layout"),
    "epoch times without a zone": (TICKS, dict(time_format="epoch-s"), SettingError, None, "give --tz"),
    "text that is no epoch number": (
        "datetime,last_price,volume\n1704157200,100,1\n17041572x0,100,2\n",
        dict(time_format="epoch-s", tz="UTC"),
        DataError,
        3,
        "'17041572x0' is not a whole number of s since 1970",
    ),
    "a time that does not fit the layout": (
        "datetime,last_price,volume\n01/02/2024 09:00,100,1\n01/02/2024 9h01,100,2\n",
        dict(time_format="%m/%d/%Y %H:%M"),
        DataError,
        3,
        "'01/02/2024 9h01' does not match --time-format '%m/%d/%Y %H:%M'",
    ),
    "times with an offset and no zone to go to": (
        "datetime,last_price,volume\n2024-01-02T01:00:00+00:00,100,1\n",
        dict(time_format="%Y-%m-%dT%H:%M:%S%z"),
        DataError,
        2,
        "carries a time zone; give --tz",
    ),
    "per-trade volume of a bar file": (
        "datetime,open,high,low,close,volume\n2024-01-02 09:00,1,1,1,1,1\n",
        dict(volume="per-trade"),
        SettingError,
        None,
        "--volume per-trade is for tick files",
    ),
    "a negative trade size": (
        "datetime,last_price,volume\n2024-01-02 09:00:00,100,1\n2024-01-02 09:00:01,100,-2\n",
        dict(volume="per-trade"),
        DataError,
        3,
        "'-2' must be a size of 0 or more",
    ),
    "a bad price keeps the file's own line number": (
        "Date;Time;Px;Qty\n2024-01-02;09:00:00;100;1\n2024-01-02;09:00:01;abc;1\n",
        dict(sep=";", columns="date=Date,time=Time,last_price=Px,volume=Qty"),
        DataError,
        3,
        "column 'last_price': 'abc' is not a number",
    ),
    "rows out of order after the zone change": (
        "datetime,last_price,volume\n2024-01-02 09:00:00+08:00,100,1\n2024-01-02 07:30:00+07:00,100,2\n",
        dict(tz="Asia/Shanghai"),
        DataError,
        3,
        "earlier than the previous row",
    ),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusals_are_one_line_naming_what_is_wrong(tmp_path, case):
    text, options, error, line, words = REFUSALS[case]
    path = _file(tmp_path, text)
    with pytest.raises(error) as caught:
        load_market_data(path, **options)
    message = str(caught.value)
    assert "\n" not in message
    assert words in message
    if error is DataError:
        assert caught.value.line == line
        assert message.startswith(str(path))


def test_layout_options_are_refused_for_parquet(tmp_path):
    path = tmp_path / "ticks.parquet"
    path.write_bytes(b"")
    with pytest.raises(SettingError, match="are for CSV files"):
        load_market_data(path, sep=";")


def test_a_gzipped_file_is_adapted_too(tmp_path):
    path = tmp_path / "ticks.csv.gz"
    path.write_bytes(gzip.compress(b"t;p;v\n2024-01-02 09:00:00;100;1\n"))
    data = load_market_data(path, sep=";", columns="datetime=t,last_price=p,volume=v")
    assert data.ticks.last_price.tolist() == [100.0]
