"""heatmap.png as a trader reads it: every cell in its value's colour, the values written in them,
labels that neither overlap nor leave the picture, the colour bar's scale."""

import math

import numpy as np
import pytest
from PIL import Image
from sweep_helpers import sharpe_record
from wq_backtest.output.pages.sweep import clip_range
from wq_backtest.sweep.heatmap import colour, heatmap_png, scale_ticks
from wq_backtest.sweep.ranking import rank, surface
from wq_backtest.sweep.space import parse_vary

VIRIDIS_ENDS = ((0x44, 0x01, 0x54), (0xFD, 0xE7, 0x25))


def grid_trials(specs, value_of, failed=()):
    dims = [parse_vary(s) for s in specs]
    rows = []
    for k, index in enumerate(np.ndindex(*(len(d.values) for d in dims))):
        setting = {d.name: d.values[i] for d, i in zip(dims, index)}
        rows.append(sharpe_record(k, setting, value_of(k), "failed" if k in failed else "ok"))
    return dims, rank(rows, "sharpe_ratio")


def draw(tmp_path, dims, ranked):
    seen = {}
    path = tmp_path / "heat.png"
    path.write_bytes(heatmap_png(ranked, dims, "sharpe_ratio", keep=lambda p: seen.update(picture=p)))
    with Image.open(path) as image:
        assert image.format == "PNG"
        pixels = np.asarray(image.convert("RGB"))
    picture = seen["picture"]
    assert pixels.shape == (picture.size[1], picture.size[0], 3)
    return picture, pixels


def inside(box, size):
    return 0 <= box[0] <= box[2] <= size[0] and 0 <= box[1] <= box[3] <= size[1]


@pytest.mark.parametrize(
    "specs, missing, failed",
    [
        (("WQ1=3:6", "WQ2=8,12,16"), (), ()),
        (("WQ1=3:8", "WQ2=8:22:2"), (3, 17), (17,)),  # two cells without a value, one of them a failed trial
        (("WQ1=2:40", "WQ2=5:60"), (0,), ()),  # too many cells for their values
        (("WQ1=3:5", "WQ2=6,9", "direction=buy,sell"), (), ()),  # each cell the best over direction
    ],
    ids=["default grid", "cells without a value", "no values in the cells", "three parameters"],
)
def test_every_cell_shows_its_value_in_its_colour(tmp_path, specs, missing, failed):
    def value_of(k):
        return None if k in missing else float(np.sin(k * 1.7) * 3)

    dims, ranked = grid_trials(specs, value_of, failed)
    picture, pixels = draw(tmp_path, dims, ranked)
    xs, ys, z = surface(ranked, dims, "sharpe_ratio")
    values = [v for line in z for v in line if v is not None]
    clip = clip_range(values)
    assert picture.clip == pytest.approx(clip)
    assert picture.title.text == f"sharpe_ratio by WQ1, WQ2{' (best over direction)' if len(dims) > 2 else ''}"
    assert (picture.x_label.text, picture.y_label.text) == ("WQ1", "WQ2")
    written = len(xs) <= 30
    middle = sum(clip) / 2
    for j, line in enumerate(z):
        for i, v in enumerate(line):
            cell = picture.cells[(i, j)]
            # A pixel of the cell's own, clear of its text: the colour of its value, white without one.
            x0, y0 = cell.box[0] + 1, cell.box[1] + 1
            expected = (255, 255, 255) if v is None else colour(v, clip)
            assert tuple(pixels[y0, x0]) == expected
            if v is None or not written:
                assert cell.text is None
            else:
                assert cell.text.text == f"{v:.3g}" and cell.ink == ("black" if v > middle else "white")
                assert cell.box[0] <= cell.text.box[0] and cell.text.box[2] <= cell.box[2]
    # Rows from the bottom up, columns from the left: the grid reads as the parameters grow.
    assert picture.cells[(0, 0)].box[1] > picture.cells[(0, len(ys) - 1)].box[1]
    assert picture.cells[(0, 0)].box[0] < picture.cells[(len(xs) - 1, 0)].box[0]
    beyond = sum(1 for v in values if v < clip[0] or v > clip[1])
    assert picture.note.text == (
        f"colours clipped to the 5th to 95th percentile ({clip[0]:.4g} to {clip[1]:.4g}); "
        f"{beyond} of {len(values)} trial(s) lie beyond and take the end colours"
    )
    labels = [picture.title, picture.x_label, picture.y_label, picture.bar_label, picture.note]
    labels += picture.x_ticks + picture.y_ticks + [label for _, label in picture.bar_ticks]
    assert all(inside(label.box, picture.size) for label in labels)


@pytest.mark.parametrize(
    "wq1, wq2",
    [("WQ1=3:6", "WQ2=8,12,16"), ("WQ1=2:40", "WQ2=5:120"), ("WQ1=2:200", "WQ2=5:9")],
    ids=["default grid", "TPE ranges", "one long axis"],
)
def test_labels_never_print_over_each_other_and_an_outlier_keeps_the_colours(tmp_path, wq1, wq2):
    def value_of(k):
        return -1000.0 if k == 0 else float(k % 7)  # one outlier, far below the rest

    dims, ranked = grid_trials((wq1, wq2), value_of)
    picture, pixels = draw(tmp_path, dims, ranked)
    for labels in (picture.x_ticks, picture.y_ticks, [label for _, label in picture.bar_ticks]):
        boxes = [label.box for label in labels]
        assert len(boxes) >= 2
        assert not any(
            a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]
            for i, a in enumerate(boxes)
            for b in boxes[i + 1 :]
        )
    values = [value_of(k) for k in range(len(ranked))]
    assert picture.clip == pytest.approx((np.percentile(values, 5), np.percentile(values, 95)))
    assert picture.clip[0] > -1000.0  # the outlier does not stretch the scale
    outlier = picture.cells[(0, 0)]
    assert tuple(pixels[outlier.box[1] + 1, outlier.box[0] + 1]) == VIRIDIS_ENDS[0]  # it takes the end colour
    # The bar's ticks lie within the scale, higher values higher up.
    ticks = picture.bar_ticks
    assert all(picture.clip[0] - 1e-9 <= v <= picture.clip[1] + 1e-9 for v, _ in ticks)
    assert [label.box[1] for _, label in ticks] == sorted((label.box[1] for _, label in ticks), reverse=True)


def test_a_heatmap_without_a_single_value_has_no_colour_scale(tmp_path):
    dims, ranked = grid_trials(("WQ1=3:4", "WQ2=5,7"), lambda k: None, failed=(0, 1, 2, 3))
    picture, pixels = draw(tmp_path, dims, ranked)
    assert picture.clip is None and picture.bar is None and picture.bar_ticks == [] and picture.note is None
    assert all(cell.text is None for cell in picture.cells.values())
    x0, y0, x1, y1 = picture.axes
    assert (pixels[y0 + 2 : y1 - 1, x0 + 2 : x1 - 1] == 255).all()  # white inside the frame


@pytest.mark.parametrize(
    "low, high, ticks",
    [
        (0.1, 0.9, ["0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"]),
        (-1.707, 1.643, ["-1.5", "-1.0", "-0.5", "0.0", "0.5", "1.0", "1.5"]),
        (0.0, 1000.0, ["0", "200", "400", "600", "800", "1000"]),
        (-0.0031, 0.0052, ["-0.002", "0.000", "0.002", "0.004"]),
        (2.0, 2.0, ["2"]),
    ],
)
def test_the_colour_bar_is_marked_at_round_values(low, high, ticks):
    marks = scale_ticks(low, high)
    assert [text for _, text in marks] == ticks
    assert all(math.isclose(v, float(text), abs_tol=1e-12) for v, text in marks)


def test_values_beyond_the_scale_take_its_end_colours():
    assert colour(-5.0, (0.0, 1.0)) == colour(0.0, (0.0, 1.0)) == VIRIDIS_ENDS[0]
    assert colour(5.0, (0.0, 1.0)) == colour(1.0, (0.0, 1.0)) == VIRIDIS_ENDS[1]
    assert colour(0.25, (0.0, 1.0)) != colour(0.75, (0.0, 1.0))


def test_a_continuous_range_labels_its_drawn_values_short_and_within_the_picture(tmp_path):
    rng = np.random.default_rng(5)
    dims = [parse_vary("vol=0.5~3.0"), parse_vary("WQ2=5:60")]
    rows = [
        sharpe_record(k, {"vol": float(rng.uniform(0.5, 3.0)), "WQ2": int(rng.integers(5, 61))}, float(rng.normal()))
        for k in range(40)
    ]
    picture, _ = draw(tmp_path, dims, rank(rows, "sharpe_ratio"))
    drawn = sorted(r.setting["vol"] for r in rows)
    texts = [label.text for label in picture.x_ticks]
    assert texts[0] == f"{drawn[0]:.6g}" and len(texts) >= 2
    assert set(texts) <= {f"{v:.6g}" for v in drawn}
    boxes = [label.box for label in picture.x_ticks]
    assert all(inside(box, picture.size) for box in boxes)
    assert not any(a[2] > b[0] for a, b in zip(boxes, boxes[1:]))  # left to right, apart


@pytest.mark.parametrize("outlier", [False, True], ids=["no clipping note", "with the clipping note"])
def test_a_heatmap_warmed_for_its_grid_is_the_heatmap_drawn_cold(tmp_path, outlier):
    # The chart helper draws the colour bar while the trials run; the picture after them must be
    # the same one, drawn without it.
    from wq_backtest.sweep import heatmap

    specs = ("WQ1=3:8", "WQ2=8:22:2")
    dims, ranked = grid_trials(specs, lambda k: 40.0 if outlier and k == 5 else float(np.cos(k)))
    heatmap._bar_image.cache_clear()
    cold = heatmap_png(ranked, dims, "sharpe_ratio")
    heatmap._bar_image.cache_clear()
    heatmap.prepare_heatmap(dims)
    drawn = heatmap._bar_image.cache_info().misses
    assert heatmap_png(ranked, dims, "sharpe_ratio") == cold
    assert heatmap._bar_image.cache_info().misses == drawn  # nothing left to draw but the values
