"""A time's day, minute or millisecond by integer division is the one numpy's calendar cast gives.

The days of a run's table, its minute bars and its exposure time all come from these, so a time
a microsecond either side of a boundary, or before 1970, must land where the cast puts it.
"""

import numpy as np
import pytest
from wq_backtest.data.market_data import floor_to, trading_days

EDGES = np.array(
    [
        "1969-12-31T23:59:59.999999",
        "1970-01-01T00:00:00",
        "2023-12-31T23:59:59.999999",
        "2024-01-01T00:00:00",
        "2024-01-01T09:00:59.999999",
        "2024-01-01T09:01:00",
        "2024-02-29T14:59:59.999500",
        "2024-02-29T15:00:00.000001",
    ],
    dtype="M8[us]",
)


@pytest.mark.parametrize("unit", ["D", "h", "m", "s", "ms"])
def test_floor_is_numpys_cast(unit):
    rng = np.random.default_rng(7)
    spread = np.sort(np.datetime64("2024-01-01", "us") + rng.integers(-(10**14), 10**14, 5_000).astype("m8[us]"))
    for times in (EDGES, spread, EDGES[2:5]):  # a slice: a view that does not start at its buffer's start
        got = floor_to(times, unit)
        assert got.dtype == np.dtype(f"M8[{unit}]")
        assert np.array_equal(got, times.astype(f"M8[{unit}]"))


def test_other_units_fall_back_to_the_cast():
    times = np.array(["2024-01-01T23:59:59", "2024-01-02T00:00:00"], dtype="M8[s]")
    assert np.array_equal(floor_to(times, "D"), np.array(["2024-01-01", "2024-01-02"], dtype="M8[D]"))
    assert list(trading_days(EDGES).astype(str)) == [
        "1969-12-31",
        "1970-01-01",
        "2023-12-31",
        "2024-01-01",
        "2024-02-29",
    ]
