"""--target ranks the trials the way a trader reads the figure: more profit days is better, more loss
days or commission worse, a drawdown or an open position at the end better the nearer it is to zero.

What a user sees: results.csv best first, best.json, and the printout's "best" line. The grid
trades both ways, so that the figures below take values on both sides of zero where they can and
the three directions pick different trials.
"""

import json

import pytest
from sweep_helpers import read_results

GRID = ("--vary", "WQ1=3:8", "--vary", "WQ2=6:16:2", "--vary", "direction=buy,sell")  # 72 settings
VARIED = ("WQ1", "WQ2", "direction")

# How a trader wants each figure, written here from what the figures mean, not read from the code.
LARGEST, SMALLEST, NEAREST_ZERO = "largest", "smallest", "nearest zero"
WANTED = [
    ("loss_days", SMALLEST),
    ("profit_days", LARGEST),
    ("total_commission", SMALLEST),
    ("rejected_orders", SMALLEST),
    ("sharpe_ratio", LARGEST),
    ("worst_trade", LARGEST),
    ("max_drawdown", NEAREST_ZERO),
    ("end_position", NEAREST_ZERO),
]


def _best_of(values, wanted):
    if wanted == LARGEST:
        return max(values)
    if wanted == SMALLEST:
        return min(values)
    return min(values, key=abs)


@pytest.mark.parametrize("figure, wanted", WANTED)
def test_the_sweep_ranks_by_the_direction_a_trader_wants(sweep, tick_file, tmp_path, figure, wanted):
    out = tmp_path / figure
    code, printed, err = sweep(
        "--data", tick_file, *GRID, "--target", figure, "--workers", "2",
        "--out", out, "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    rows = read_results(out / "results.csv")  # best first
    valued = [r for r in rows if r["status"] == "ok" and r[figure] != ""]
    values = [float(r[figure]) for r in valued]
    # The data set must make the direction matter: the largest, the smallest and the nearest to
    # zero are not all one value.
    assert len({max(values), min(values), min(values, key=abs)}) >= 2, values
    expected = _best_of(values, wanted)
    assert float(valued[0][figure]) == expected
    assert rows[0] is valued[0]
    best = json.loads((out / "best.json").read_text(encoding="utf-8"))
    assert {name: str(best[name]) for name in VARIED} == {name: valued[0][name] for name in VARIED}
    assert f"best {figure} {expected:g}:" in printed


def test_the_pareto_front_takes_a_figure_toward_zero_by_its_distance_from_zero(sweep, tick_file, tmp_path):
    out = tmp_path / "front"
    code, printed, err = sweep(
        "--data", tick_file, *GRID, "--target", "sharpe_ratio", "--target", "end_position", "--workers", "2",
        "--out", out, "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    rows = read_results(out / "results.csv")
    valued = [r for r in rows if r["status"] == "ok" and r["sharpe_ratio"] != "" and r["end_position"] != ""]
    assert {float(r["end_position"]) < 0 for r in valued} == {True, False}  # both sides of zero

    def point(r):
        return float(r["sharpe_ratio"]), -abs(float(r["end_position"]))

    front = {
        r["trial"]
        for r in valued
        if not any(all(b >= a for a, b in zip(point(r), point(o))) and point(o) != point(r) for o in valued)
    }
    marked = {r["trial"] for r in rows if r["pareto_front"] == "True"}
    assert marked == front and 0 < len(front) < len(valued)
    assert f"Pareto front of sharpe_ratio (max), end_position (toward zero): {len(front)} trial(s)" in printed
    assert "end_position (toward zero)" in (out / "report.html").read_text(encoding="utf-8")
