"""Pieces of the sweep seen from outside: the progress line, the chart data over several parameters, the TPE batches."""

import io

import pytest
from sweep_helpers import sharpe_record
from wq_backtest.output.progress import SweepProgress
from wq_backtest.sweep.heatmap import heatmap_png
from wq_backtest.sweep.proposals import tpe_batch
from wq_backtest.sweep.ranking import rank, surface
from wq_backtest.sweep.space import Dimension, parse_vary


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_the_progress_line_shows_trials_best_and_time_left():
    clock, stream = Clock(), io.StringIO()
    bar = SweepProgress("sharpe_ratio", already=2, stream=stream, delay=1.0, clock=clock)
    bar(3, 12)
    assert stream.getvalue() == ""  # quiet during the first second
    clock.now = 10.0
    bar.best = 1.25
    bar(7, 12)  # 5 trials in 10 s this run: 5 left take 10 s
    assert stream.getvalue().endswith("7/12 trials, best sharpe_ratio 1.25, 0:10 left   ")
    clock.now = 5400.0  # 6 trials in 5400 s: 4 left take an hour
    bar(8, 12)
    assert stream.getvalue().endswith("8/12 trials, best sharpe_ratio 1.25, 1:00:00 left   ")
    bar.finish()
    assert stream.getvalue().endswith("12/12 trials, best sharpe_ratio 1.25, done   \n")


def test_ranking_puts_failed_and_figureless_trials_last_and_the_chart_takes_the_best_over_other_parameters(tmp_path):
    dims = [parse_vary("WQ1=3:4"), parse_vary("WQ2=5,7"), parse_vary("direction=buy,sell")]
    rows = [
        sharpe_record(0, {"WQ1": 3, "WQ2": 5, "direction": "buy"}, 1.0),
        sharpe_record(1, {"WQ1": 3, "WQ2": 5, "direction": "sell"}, 2.0),
        sharpe_record(2, {"WQ1": 4, "WQ2": 5, "direction": "buy"}, None),
        sharpe_record(3, {"WQ1": 4, "WQ2": 7, "direction": "sell"}, None, status="failed"),
        sharpe_record(4, {"WQ1": 3, "WQ2": 7, "direction": "buy"}, -1.0),
    ]
    ranked = rank(rows, "sharpe_ratio")
    assert [r.number for r in ranked] == [1, 0, 4, 2, 3]
    xs, ys, z = surface(ranked, dims, "sharpe_ratio")
    assert (xs, ys) == ([3, 4], [5, 7])
    assert z == [[2.0, None], [-1.0, None]]  # WQ1=3, WQ2=5: the better of buy and sell
    for d in (dims, dims[:1]):
        assert heatmap_png(ranked, d, "sharpe_ratio")[:4] == b"\x89PNG"


def test_tpe_batches_are_new_settings_within_the_space_and_repeatable():
    dims = [Dimension("WQ1", tuple(range(2, 9)), 1), Dimension("direction", ("buy", "sell"))]
    first = tpe_batch(dims, [], [], 8)
    assert first == tpe_batch(dims, [], [], 8)
    assert len(first) == len({tuple(s.items()) for s in first}) == 8
    assert all(s["WQ1"] in range(2, 9) and s["direction"] in ("buy", "sell") for s in first)
    finished = [(s, float(s["WQ1"])) for s in first]
    tried = [f'{{"WQ1":{s["WQ1"]},"direction":"{s["direction"]}"}}' for s in first]
    rest = tpe_batch(dims, finished, tried, 8)
    assert len(rest) == 6  # the 14-point space holds only six more
    assert not {tuple(s.items()) for s in rest} & {tuple(s.items()) for s in first}
    assert (
        tpe_batch(
            dims,
            finished + [(s, None) for s in rest],
            tried + [f'{{"WQ1":{s["WQ1"]},"direction":"{s["direction"]}"}}' for s in rest],
            8,
        )
        == []
    )


@pytest.mark.parametrize(
    "spec, values, step",
    [
        ("WQ1=3:6", (3, 4, 5, 6), 1),
        ("WQ1=2:10:4", (2, 6, 10), 4),
        ("WQ1=2:9:4", (2, 6), 4),
        ("WQ1=7", (7,), None),
        ("direction=buy,sell", ("buy", "sell"), None),
        ("vol=1,2.5, 4", (1, 2.5, 4), None),
    ],
)
def test_specs_read_as_their_values(spec, values, step):
    dim = parse_vary(spec)
    assert (dim.values, dim.step) == (values, step)
    assert [type(v) for v in dim.values] == [type(v) for v in values]
