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
