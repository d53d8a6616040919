"""variables.csv: what the strategy shows of its state, read at each of its put_event calls."""

import csv
import math
from datetime import datetime

import numpy as np
import pytest
from hand_made import TICKS
from wq_backtest.cli import main


def test_the_declared_variables_and_the_float_series_are_recorded_at_each_refresh(write_csv, tmp_path):
    data = write_csv(TICKS)
    out = tmp_path / "out"
    args = ["--data", str(data), "--strategy", "showing_strategy:ShowingStrategy", "--history-days", "0"]
    assert main([*args, "--out", str(out), "--no-progress", "--no-chart", "--no-report"]) == 0
    with open(out / "variables.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    ticks = [line.strip().split(",") for line in TICKS.strip().splitlines()[1:]]
    # The strategy refreshes on its 2nd, 4th, ... tick; its float series exists from the 3rd tick on.
    # Declared variables come first, in their declared order, then the series; the integer array and
    # the private one are left out.
    assert rows[0] == ["datetime", "label", "level", "never_set", "trend"]
    refreshed = range(2, len(ticks) + 1, 2)
    assert len(rows) - 1 == len(refreshed)
    for n, row in zip(refreshed, rows[1:]):
        stamp, price = ticks[n - 1][0], float(ticks[n - 1][1])
        assert row == [f"{stamp}.000", f"tick {n}", repr(price), "class value", "" if n < 3 else repr(price * 2)]


def test_the_recorded_state_read_late_or_pickled_is_the_state_recorded(write_csv):
    # The recorded rows become columns when first read; a copy pickled before any read converts
    # them first, and either way the columns are those of a run read at once.
    import pickle

    import numpy as np
    from wq_backtest.data.loader import load_market_data
    from wq_backtest.results.record import run_backtest
    from wq_backtest.run.config import BacktestConfig
    from wq_backtest.run.strategy_loader import load_strategy_class

    data = load_market_data(write_csv(TICKS))
    strategy = load_strategy_class("showing_strategy:ShowingStrategy")
    config = BacktestConfig(history_days=0)
    read_at_once = run_backtest(strategy, {}, data, config).variables
    expected = (read_at_once.times.tolist(), {k: list(v) for k, v in read_at_once.columns.items()})
    late = run_backtest(strategy, {}, data, config).variables
    pickled = pickle.loads(pickle.dumps(late))
    assert len(late) == len(expected[0]) > 0
    for got in (pickled, late):
        columns = {k: list(v) for k, v in got.columns.items()}
        assert got.times.tolist() == expected[0]
        assert list(columns) == list(expected[1]) == ["label", "level", "never_set", "trend"]
        for name, values in expected[1].items():
            assert np.array_equal(np.asarray(columns[name]), np.asarray(values), equal_nan=isinstance(values[0], float))


class _Label(str):
    pass


_AT = [f"2024-01-08T09:0{m}:00.000001" for m in range(3)]


@pytest.mark.parametrize(
    "rows, expected",
    [
        pytest.param(
            [(("a", "s"), (1.5, np.array([0.0, 2.0]))), (("a", "s"), (np.float64(2.5), np.array([], dtype="f8")))],
            {"a": [1.5, 2.5], "s": [2.0, math.nan]},
            id="floats-and-series",
        ),
        pytest.param(
            [(("a",), (1.0,)), (("a", "s"), (2.0, np.array([3.0], dtype="f4")))],
            {"a": [1.0, 2.0], "s": [math.nan, 3.0]},
            id="a-series-that-appears-later",
        ),
        pytest.param(
            [(("n", "t"), (3, "x")), (("t", "n"), (_Label("y"), 4.0)), (("n",), (5,))],
            {"n": [3.0, 4.0, 5.0], "t": ["x", "y", ""]},
            id="ints-and-text-with-a-gap",
        ),
        pytest.param(
            [(("k", "b"), ([1, 2], True)), (("k", "b"), (None, 2.0))],
            {"k": ["[1, 2]", "None"], "b": ["True", "2.0"]},
            id="what-is-not-a-number-is-its-repr",
        ),
        pytest.param(
            [(("s",), (np.array([1.0]),)), (("s",), (np.array([1, 2]),))],
            {"s": ["1.0", "array([1, 2])"]},
            id="an-integer-array-is-no-series",
        ),
    ],
)
def test_recorded_rows_become_one_column_per_name(rows, expected):
    from wq_backtest.run.variables import StrategyVariables

    moments = [datetime.fromisoformat(t) for t in _AT[: len(rows) - 1]] + [None]
    got = StrategyVariables.from_rows([(m, names, values) for m, (names, values) in zip(moments, rows)])
    assert got.times.dtype == np.dtype("M8[us]")
    assert got.times[:-1].tolist() == moments[:-1] and np.isnat(got.times[-1])
    assert list(got.columns) == list(expected)
    for name, values in expected.items():
        column = got.columns[name]
        if isinstance(values[0], float):
            assert isinstance(column, np.ndarray) and column.dtype == np.float64
            assert np.array_equal(column, values, equal_nan=True), name
        else:
            assert column == values and all(type(v) is str or isinstance(v, _Label) for v in column), name
