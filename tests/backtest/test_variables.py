"""variables.csv: what the strategy shows of its state, read at each of its put_event calls."""

import csv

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
