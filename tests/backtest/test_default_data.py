"""The embedded data set: made reproducibly, and a default run that trades the same way every time."""

import gzip

import pytest
from wq_backtest import DEFAULT_FILE, BacktestEngine, build_result, load_market_data
from wq_backtest.data.sample_data import generate_default_csv, gzip_bytes
from wq_backtest.output.result_files import write_trades


def test_the_committed_file_is_what_the_generator_makes():
    text = generate_default_csv()
    with gzip.open(DEFAULT_FILE, "rt", encoding="utf-8", newline="") as f:
        assert f.read() == text
    # Gzip carries no time stamp or name, so the bytes depend on the text alone.
    assert gzip_bytes(text) == gzip_bytes(text)
    assert gzip_bytes(text)[4:8] == b"\0\0\0\0"


def test_the_default_data_spans_six_trading_days_of_day_sessions():
    ticks = load_market_data(DEFAULT_FILE).ticks
    days = sorted(set(ticks.times.astype("M8[D]").tolist()))
    assert len(days) == 6
    minutes = ticks.times.astype("M8[m]") - ticks.times.astype("M8[D]")
    assert set(minutes.astype(int).tolist()) <= set(range(540, 615)) | set(range(630, 690)) | set(range(810, 900))


@pytest.fixture(scope="module")
def default_data():
    return load_market_data(DEFAULT_FILE)


def test_a_default_run_is_reproducible_and_trades_round_trips(default_data, strategy_module, tmp_path):
    lists = []
    for n in range(2):
        result = build_result(BacktestEngine(strategy_module.WQibMinute, {}, default_data).run())
        lists.append(write_trades(result, tmp_path / f"trades{n}.csv").read_bytes())
        assert result.history_bars == 3 * 225  # three days of history before the test days
        assert result.summary.round_trips >= 10
    assert lists[0] == lists[1]
