"""The long default data set: made at first use into the cache, the same everywhere, in regimes."""

import subprocess
import sys

import numpy as np
import pytest
from wq_backtest import load_market_data
from wq_backtest.data import long_default as rd
from wq_backtest.data.market_data import trading_days


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    return rd.default_long_file(tmp_path_factory.mktemp("cache"))


def test_made_once_into_the_cache_folder_and_then_reused(tmp_path):
    path = rd.default_long_file(tmp_path)
    assert path.parent == tmp_path / "generated" and path.is_file()
    assert [p.name for p in path.parent.iterdir()] == [rd.FILE_NAME]  # no scratch file left behind
    before = path.stat().st_mtime_ns
    assert rd.default_long_file(tmp_path) == path and path.stat().st_mtime_ns == before


def test_the_same_ticks_in_another_interpreter(long_file, tmp_path):
    # A fresh process with another hash seed writes its own copy: the columns must be equal.
    code = f"from wq_backtest.data import long_default as rd; print(rd.default_long_file({str(tmp_path)!r}))"
    other = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env={"PYTHONHASHSEED": "123"}, check=True
    ).stdout.strip()
    a, b = load_market_data(long_file, use_cache=False).ticks, load_market_data(other, use_cache=False).ticks
    for name in ("times", "last_price", "volume", "bid_price_1", "ask_price_1"):
        assert np.array_equal(getattr(a, name), getattr(b, name)), name


def test_sixty_days_to_test_after_three_of_history_with_quotes_in_sessions(long_file):
    ticks = load_market_data(long_file).ticks
    days = trading_days(ticks.times)
    assert len(days) == rd.DAYS == 63
    assert np.all(np.diff(ticks.times.astype(np.int64)) > 0)
    assert np.all(ticks.ask_price_1 - ticks.bid_price_1 == 1.0)
    assert np.all((ticks.last_price == ticks.bid_price_1) | (ticks.last_price == ticks.ask_price_1))
    clock = (ticks.times - ticks.times.astype("M8[D]")).astype("m8[m]").astype(int)
    sessions = ((9 * 60, 10 * 60 + 15), (10 * 60 + 30, 11 * 60 + 30), (13 * 60 + 30, 15 * 60))
    assert np.all(np.any([(clock >= a) & (clock < b) for a, b in sessions], axis=0))
    # Volume runs up through each day and starts again the next.
    day = ticks.times.astype("M8[D]")
    same_day = day[1:] == day[:-1]
    assert np.all(np.diff(ticks.volume)[same_day] > 0)


def test_each_regime_looks_like_its_name(long_file):
    ticks = load_market_data(long_file).ticks
    day = ticks.times.astype("M8[D]")
    close = {d: ticks.last_price[np.flatnonzero(day == d)[-1]] for d in np.unique(day)}
    by_day = rd.regime_of_each_day()
    assert {r for _, r, _ in by_day} == set(rd.REGIMES)
    moves = {"volatile": [], "range": [], "trend": []}
    busy = {"volatile": [], "range": [], "trend": []}
    for (d, regime, direction), (d_next, *_rest) in zip(by_day, by_day[1:]):
        step = close[np.datetime64(d_next)] - close[np.datetime64(d)]
        moves[regime].append(step * (direction or 1))
        busy[regime].append(int(np.sum(day == np.datetime64(d))))
    # Trends drift their way; volatile days move most; volatile days carry the most ticks.
    assert np.mean(moves["trend"]) > 10
    assert np.std(moves["volatile"]) > np.std(moves["range"])
    assert min(busy["volatile"]) > max(busy["range"] + busy["trend"])
