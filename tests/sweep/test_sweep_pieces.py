"""Pieces of the sweep seen from outside: the progress line, the chart data over several parameters, the TPE batches."""

import io

import pytest
from wq_backtest.output.progress import SweepProgress
from wq_backtest.sweep.outputs import rank, surface, write_heatmap
from wq_backtest.sweep.records import TrialRecord, TrialState
from wq_backtest.sweep.search import tpe_batch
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


def row(number, setting, value, status="ok"):
    state = TrialState(status)
    return TrialRecord(
        number=number,
        key=str(setting),
        setting=setting,
        state=state,
        figures={"sharpe_ratio": value} if state is TrialState.DONE else None,
        error=None if state is TrialState.DONE else "boom",
        duration=0.1,
        worker="w",
        trades_sha256=None,
    )


def test_ranking_puts_failed_and_figureless_trials_last_and_the_chart_takes_the_best_over_other_parameters(tmp_path):
    dims = [parse_vary("WQ1=3:4"), parse_vary("WQ2=5,7"), parse_vary("direction=buy,sell")]
    rows = [
        row(0, {"WQ1": 3, "WQ2": 5, "direction": "buy"}, 1.0),
        row(1, {"WQ1": 3, "WQ2": 5, "direction": "sell"}, 2.0),
        row(2, {"WQ1": 4, "WQ2": 5, "direction": "buy"}, None),
        row(3, {"WQ1": 4, "WQ2": 7, "direction": "sell"}, None, status="failed"),
        row(4, {"WQ1": 3, "WQ2": 7, "direction": "buy"}, -1.0),
    ]
    ranked = rank(rows, "sharpe_ratio")
    assert [r.number for r in ranked] == [1, 0, 4, 2, 3]
    xs, ys, z = surface(ranked, dims, "sharpe_ratio")
    assert (xs, ys) == ([3, 4], [5, 7])
    assert z == [[2.0, None], [-1.0, None]]  # WQ1=3, WQ2=5: the better of buy and sell
    for d in (dims, dims[:1]):
        picture = write_heatmap(tmp_path / f"heat{len(d)}.png", ranked, d, "sharpe_ratio")
        assert picture.read_bytes()[:4] == b"\x89PNG"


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


@pytest.mark.parametrize(
    "wq1, wq2",
    [("WQ1=3:6", "WQ2=8,12,16"), ("WQ1=2:40", "WQ2=5:120"), ("WQ1=2:200", "WQ2=5:9")],
    ids=["default grid", "TPE ranges", "one long axis"],
)
def test_heatmap_labels_never_print_over_each_other_and_an_outlier_keeps_the_colours(tmp_path, wq1, wq2):
    import numpy as np

    dims = [parse_vary(wq1), parse_vary(wq2)]
    settings = [{"WQ1": a, "WQ2": b} for a in dims[0].values for b in dims[1].values]
    values = [float(k % 7) for k in range(len(settings))]
    values[0] = -1000.0  # one outlier, far below the rest
    ranked = rank([row(k, s, v) for k, (s, v) in enumerate(zip(settings, values))], "sharpe_ratio")
    seen = {}
    write_heatmap(tmp_path / "heat.png", ranked, dims, "sharpe_ratio", keep=lambda fig: seen.update(fig=fig))
    fig = seen["fig"]
    ax = fig.axes[0]
    # A canvas of its own: once the figure is closed, some matplotlib versions leave it a bare one.
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    renderer = FigureCanvasAgg(fig).get_renderer()
    for labels in (ax.get_xticklabels(), ax.get_yticklabels()):
        boxes = [t.get_window_extent(renderer) for t in labels if t.get_visible() and t.get_text()]
        assert len(boxes) >= 2
        assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1 :])
    low, high = ax.images[0].get_clim()
    assert (low, high) == pytest.approx((np.percentile(values, 5), np.percentile(values, 95)))
    assert low > -1000.0  # the outlier does not stretch the scale


@pytest.mark.parametrize(
    "specs, missing",
    [
        (("WQ1=3:6", "WQ2=8,12,16"), ()),
        (("WQ1=3:8", "WQ2=8:22:2"), (3, 17)),  # two cells without a value, one of them a failed trial
        (("WQ1=2:40", "WQ2=5:60"), (0,)),  # too many cells for their values
        (("WQ1=3:5", "WQ2=6,9", "direction=buy,sell"), ()),  # each cell the best over direction
    ],
    ids=["default grid", "cells without a value", "no values in the cells", "three parameters"],
)
@pytest.mark.parametrize("wanted_already", [False, True], ids=["drawn ahead", "wanted while laid out"])
def test_a_heatmap_laid_out_ahead_of_its_values_is_the_one_drawn_afresh(tmp_path, specs, missing, wanted_already):
    import matplotlib.image as mpimg
    import numpy as np
    from wq_backtest.sweep.outputs import prepare_heatmap
    from wq_backtest.sweep.sweep_page import clip_range

    dims = [parse_vary(s) for s in specs]
    rows = []
    for k, values in enumerate(np.ndindex(*(len(d.values) for d in dims))):
        setting = {d.name: d.values[i] for d, i in zip(dims, values)}
        value = None if k in missing else float(np.sin(k * 1.7) * 3)
        rows.append(row(k, setting, value, status="failed" if k in missing[1:] else "ok"))
    ranked = rank(rows, "sharpe_ratio")
    # Laid out for another grid first: that figure must not be the one drawn.
    prepare_heatmap([parse_vary("WQ1=1:2"), dims[1]], "sharpe_ratio")
    prepare_heatmap(dims, "sharpe_ratio", pending=lambda: wanted_already)
    seen = {}
    ahead = write_heatmap(tmp_path / "ahead.png", ranked, dims, "sharpe_ratio", keep=lambda fig: seen.update(fig=fig))
    fresh = write_heatmap(tmp_path / "fresh.png", ranked, dims, "sharpe_ratio")
    first, second = mpimg.imread(ahead), mpimg.imread(fresh)
    assert first.shape == second.shape and (first == second).all()

    _, _, z = surface(ranked, dims, "sharpe_ratio")
    values = [v for line in z for v in line if v is not None]
    clip = clip_range(values)
    fig = seen["fig"]
    ax, bar = fig.axes
    assert ax.images[0].get_clim() == pytest.approx(clip)
    assert bar.get_ylim() == pytest.approx(clip)  # the colour bar follows the values, not the layout's
    assert ax.get_title() == f"sharpe_ratio by WQ1, WQ2{' (best over direction)' if len(dims) > 2 else ''}"
    cells = sorted((t.get_position(), t.get_text(), t.get_color()) for t in ax.texts if t.get_visible())
    if len(dims[0].values) > 30:
        assert cells == []
    else:
        middle = sum(clip) / 2
        expected = sorted(
            ((i, j), f"{v:.3g}", "black" if v > middle else "white")
            for j, line in enumerate(z)
            for i, v in enumerate(line)
            if v is not None
        )
        assert cells == expected
    note = [t.get_text() for t in fig.texts]
    assert note == [f"colours clipped to the 5th to 95th percentile ({clip[0]:.4g} to {clip[1]:.4g}); "
                    f"{sum(1 for v in values if v < clip[0] or v > clip[1])} of {len(values)} trial(s) lie beyond "
                    "and take the end colours"]  # fmt: skip


def test_a_heatmap_without_a_single_value_has_no_colour_scale(tmp_path):
    from wq_backtest.sweep.outputs import prepare_heatmap

    dims = [parse_vary("WQ1=3:4"), parse_vary("WQ2=5,7")]
    ranked = rank([row(k, {"WQ1": 3 + k // 2, "WQ2": (5, 7)[k % 2]}, None, "failed") for k in range(4)], "sharpe_ratio")
    prepare_heatmap(dims, "sharpe_ratio")
    seen = {}
    write_heatmap(tmp_path / "heat.png", ranked, dims, "sharpe_ratio", keep=lambda fig: seen.update(fig=fig))
    ax, bar = seen["fig"].axes
    assert bar.get_ylabel() == "sharpe_ratio" and not [t for t in ax.texts if t.get_visible()]
    assert seen["fig"].texts == [] and (tmp_path / "heat.png").read_bytes()[:4] == b"\x89PNG"
