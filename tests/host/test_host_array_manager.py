"""ArrayManager: a fixed-size rolling window of bar series."""

import numpy as np
import pytest
from host_test_helpers import at
from orvan_ctastrategy.qmr import ArrayManager, BarData, Exchange


def bar(i: int) -> BarData:
    # Distinct values per field, so a series read from the wrong row shows up.
    return BarData(
        "IB2406",
        Exchange.LOCAL,
        at(f"09:{i:02d}:00"),
        volume=1000.0 + i,
        open_price=100.0 + i,
        high_price=200.0 + i,
        low_price=300.0 + i,
        close_price=400.0 + i,
    )


@pytest.mark.parametrize("size", [1, 3, 5])
def test_inited_exactly_when_size_bars_were_seen(size):
    am = ArrayManager(size=size)
    flags = []
    for i in range(size + 2):
        am.update_bar(bar(i))
        flags.append(am.inited)
    assert flags == [False] * (size - 1) + [True] * 3
    assert am.count == size + 2


def test_window_keeps_the_latest_bars_oldest_first():
    am = ArrayManager(size=3)
    for i in range(5):
        am.update_bar(bar(i))
    assert am.open.tolist() == [102.0, 103.0, 104.0]
    assert am.high.tolist() == [202.0, 203.0, 204.0]
    assert am.low.tolist() == [302.0, 303.0, 304.0]
    assert am.close.tolist() == [402.0, 403.0, 404.0]
    assert am.volume.tolist() == [1002.0, 1003.0, 1004.0]


def test_unfilled_slots_are_zero_until_enough_bars():
    am = ArrayManager(size=4)
    am.update_bar(bar(0))
    am.update_bar(bar(1))
    assert am.close.tolist() == [0.0, 0.0, 400.0, 401.0]


def test_series_are_the_live_float64_window_arrays():
    am = ArrayManager(size=2)
    close = am.close
    am.update_bar(bar(7))
    assert isinstance(close, np.ndarray) and close.dtype == np.float64 and close.shape == (2,)
    assert am.close is close
    assert close.tolist() == [0.0, 407.0]


def test_default_size_is_100():
    am = ArrayManager()
    assert am.size == 100 and am.close.shape == (100,)


@pytest.mark.parametrize("size", [0, -1, 2.5, "3", None, True])
def test_size_must_be_a_positive_integer(size):
    with pytest.raises(ValueError, match="size"):
        ArrayManager(size=size)


def test_numpy_integer_size_is_accepted():
    assert ArrayManager(size=np.int64(3)).size == 3
