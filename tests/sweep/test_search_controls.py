"""The search controls of wq-backtest sweep: samplers and their seed, float ranges, constraints, several targets.

What a user sees: the settings tried (results.csv, in trial order), the best
setting (best.json and the printout), the feasible and pareto_front columns,
the report's Pareto front section, and one-line refusals of options that
cannot work together.
"""

import functools
import json
import math

import pytest
from sweep_helpers import read_results
from wq_backtest.results.figures import Aim, aim_of
from wq_backtest.sweep import execute as sweep_execute
from wq_backtest.sweep.objectives import pareto_front, parse_constraint
from wq_backtest.sweep.space import parse_vary

SAMPLERS = ("random", "tpe", "cmaes", "nsga2")
GRID = ("--vary", "WQ1=3:8", "--vary", "WQ2=6:16:2")  # 36 settings


def tried(folder):
    """The varied settings of results.csv in trial order (the order the sampler proposed them)."""
    rows = sorted(read_results(folder / "results.csv"), key=lambda r: int(r["trial"]))
    return [(r["WQ1"], r["WQ2"]) for r in rows]


def number(text):
    return None if text in ("", None) else float(text)


# ---- the Pareto front ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "points, front",
    [
        ([(1, 1)], [0]),
        ([(1, 2), (2, 1), (0, 0)], [0, 1]),  # a trade-off, and a point both beat
        ([(3, 3), (1, 2), (2, 1), (3, 2)], [0]),  # one point at least as good everywhere
        ([(1, 1), (1, 1), (0, 1)], [0, 1]),  # equal points are both on the front; (0, 1) is beaten by them
        ([(2, 1), (2, 0)], [0]),  # equal in one place, better in the other: dominated
        ([(1, 5, 0), (5, 1, 0), (1, 1, 5), (1, 1, 1)], [0, 1, 2]),  # three targets
        ([(-1.0, -3.0), (-2.0, -1.0), (-3.0, -3.0)], [0, 1]),
    ],
)
def test_the_pareto_front_of_a_hand_made_set(points, front):
    assert pareto_front(points) == front


def test_the_sweep_marks_the_pareto_front_of_its_targets_and_draws_it(sweep, tick_file, tmp_path):
    out = tmp_path / "front"
    code, printed, err = sweep(
        "--data", tick_file, *GRID, "--target", "sharpe_ratio", "--target", "total_commission",
        "--out", out, "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    rows = [r for r in read_results(out / "results.csv") if r["status"] == "ok" and r["sharpe_ratio"] != ""]
    # The front by hand: sharpe maximised, commission minimised.
    assert aim_of("total_commission") is Aim.MIN
    on_front = set()
    for r in rows:
        a = (float(r["sharpe_ratio"]), -float(r["total_commission"]))
        beaten = any(
            (b := (float(o["sharpe_ratio"]), -float(o["total_commission"])))[0] >= a[0] and b[1] >= a[1] and b != a
            for o in rows
        )
        if not beaten:
            on_front.add(r["trial"])
    marked = {r["trial"] for r in read_results(out / "results.csv") if r["pareto_front"] == "True"}
    assert marked == on_front and 0 < len(marked) < len(rows)
    assert f"Pareto front of sharpe_ratio (max), total_commission (min): {len(marked)} trial(s)" in printed
    page = (out / "report.html").read_text(encoding="utf-8")
    assert 'id="pareto-chart"' in page and "total_commission (minimised)" in page
    assert page.count("<tr><td>") >= len(marked)


@pytest.mark.parametrize("sampler", ["random", "tpe", "nsga2"])
def test_a_sampler_searches_several_targets_at_once(sweep, tick_file, tmp_path, sampler):
    out = tmp_path / sampler
    code, printed, err = sweep(
        "--data", tick_file, *GRID, "--search", sampler, "--trials", "10", "--batch", "5",
        "--target", "sharpe_ratio", "--target", "max_drawdown", "--out", out, "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    rows = read_results(out / "results.csv")
    assert len(rows) == 10 and len(set(tried(out))) == 10
    assert any(r["pareto_front"] == "True" for r in rows)
    assert "targets sharpe_ratio, max_drawdown" in printed


# ---- proposals depend on the journal and the options only -------------------------------------------


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_proposals_do_not_depend_on_the_worker_count(sweep, tick_file, tmp_path, sampler):
    runs = {}
    for workers in (1, 3):
        out = tmp_path / f"{sampler}-{workers}"
        code, _, err = sweep(
            "--data", tick_file, *GRID, "--search", sampler, "--trials", "12", "--batch", "4",
            "--workers", workers, "--out", out, "--no-progress", "--reports", "0",
        )  # fmt: skip
        assert code == 0, err
        runs[workers] = tried(out)
        best = json.loads((out / "best.json").read_text())
        runs[workers].append(("best", best["WQ1"], best["WQ2"]))
    assert runs[1] == runs[3]
    assert len(set(runs[1][:-1])) == 12  # never the same setting twice


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_the_seed_chooses_the_proposals(sweep, tick_file, tmp_path, sampler):
    seen = []
    for seed in (1, 2):
        out = tmp_path / f"{sampler}-{seed}"
        code, _, err = sweep(
            "--data", tick_file, *GRID, "--search", sampler, "--trials", "6", "--batch", "6",
            "--seed", seed, "--out", out, "--no-progress", "--reports", "0",
        )  # fmt: skip
        assert code == 0, err
        seen.append(tried(out))
    assert seen[0] != seen[1]


def test_a_resumed_search_with_another_seed_or_batch_is_refused(sweep, tick_file, tmp_path):
    out = tmp_path / "seeded"
    base = ("--data", tick_file, *GRID, "--search", "random", "--trials", "4", "--out", out, "--no-progress")
    assert sweep(*base, "--seed", "5", "--reports", "0")[0] == 0
    for other in (("--seed", "6"), ("--seed", "5", "--batch", "3")):
        code, _, err = sweep(*base, *other, "--reports", "0")
        assert code == 2 and "journal" in err, err


# ---- float ranges ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "spec, values, continuous",
    [
        ("x=0.5:1.5:0.25", (0.5, 0.75, 1.0, 1.25, 1.5), False),
        ("x=0.1:0.3:0.1", (0.1, 0.2, 0.3), False),  # no 0.30000000000000004, and 0.3 itself is in
        ("x=0:1:0.4", (0.0, 0.4, 0.8), False),
        ("x=1:2:0.5", (1.0, 1.5, 2.0), False),
        ("x=3:7:2", (3, 5, 7), False),
        ("x=0.25~0.75", (0.25, 0.75), True),
        ("x=-1~2", (-1.0, 2.0), True),
    ],
)
def test_float_ranges(spec, values, continuous):
    dim = parse_vary(spec)
    assert dim.values == values and dim.continuous == continuous
    assert parse_vary("x=" + dim.spec()) == dim  # what the journal records gives the same values back


def test_a_continuous_range_is_searched_within_its_bounds(sweep, tick_file, tmp_path):
    out = tmp_path / "lean"
    code, _, err = sweep(
        "--data", tick_file, "--strategy", "sweep_strategies:LeaningWQ", "--vary", "WQ1=3:8", "--vary",
        "lean=0.25~0.75", "--search", "tpe", "--trials", "8", "--batch", "4", "--out", out, "--no-progress",
        "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    leans = [float(r["lean"]) for r in read_results(out / "results.csv")]
    assert len(leans) == 8 and all(0.25 <= v <= 0.75 for v in leans)
    assert len(set(leans)) > 4  # drawn, not picked from a few grid points
    assert isinstance(json.loads((out / "best.json").read_text())["lean"], float)


def test_a_float_grid_runs_every_value(sweep, tick_file, tmp_path):
    out = tmp_path / "float-grid"
    code, _, err = sweep(
        "--data", tick_file, "--strategy", "sweep_strategies:LeaningWQ", "--vary", "WQ1=4,5", "--vary",
        "lean=0.1:0.3:0.1", "--out", out, "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    assert sorted(float(r["lean"]) for r in read_results(out / "results.csv")) == [0.1, 0.1, 0.2, 0.2, 0.3, 0.3]


# ---- constraints ----------------------------------------------------------------------------------


def test_a_trial_outside_a_constraint_is_kept_but_never_best(sweep, tick_file, tmp_path, monkeypatch):
    # The progress bar drawn from the first trial on, so that its last line shows the best it kept.
    monkeypatch.setattr(sweep_execute, "SweepProgress", functools.partial(sweep_execute.SweepProgress, delay=0))
    free = tmp_path / "free"
    assert sweep("--data", tick_file, *GRID, "--out", free, "--no-progress", "--reports", "0")[0] == 0
    best_free = json.loads((free / "best.json").read_text())
    top = max(float(r["sharpe_ratio"]) for r in read_results(free / "results.csv") if r["sharpe_ratio"])
    # A bound the unconstrained best breaks by construction.
    bounded = tmp_path / "bounded"
    code, printed, err = sweep(
        "--data", tick_file, *GRID, "--constraint", f"sharpe_ratio<{top!r}", "--out", bounded, "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    rows = read_results(bounded / "results.csv")
    assert len(rows) == 36  # every trial kept
    best = json.loads((bounded / "best.json").read_text())
    assert best != best_free
    by_setting = {(int(r["WQ1"]), int(r["WQ2"])): r for r in rows}
    assert by_setting[(best_free["WQ1"], best_free["WQ2"])]["feasible"] == "False"
    chosen = by_setting[(best["WQ1"], best["WQ2"])]
    assert chosen["feasible"] == "True" and float(chosen["sharpe_ratio"]) < top
    feasible = [float(r["sharpe_ratio"]) for r in rows if r["feasible"] == "True" and r["sharpe_ratio"]]
    assert float(chosen["sharpe_ratio"]) == max(feasible)
    assert rows[0]["trial"] == chosen["trial"]  # ranked first in results.csv too
    assert "finished trial(s) outside" in printed
    assert err.rsplit("\r", 1)[-1].startswith(
        f"sweep [{'#' * 30}] 36/36 trials, best sharpe_ratio {max(feasible):.4g}, "
    )


@pytest.mark.parametrize("sampler", ["tpe", "cmaes", "nsga2", "random"])
def test_no_sampler_calls_a_trial_outside_a_constraint_best(sweep, tick_file, tmp_path, sampler):
    out = tmp_path / sampler
    code, _, err = sweep(
        "--data", tick_file, *GRID, "--search", sampler, "--trials", "10", "--batch", "5",
        "--constraint", "total_trade_count<=4", "--out", out, "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    rows = read_results(out / "results.csv")
    for r in rows:
        assert (r["feasible"] == "True") == (r["status"] == "ok" and float(r["total_trade_count"]) <= 4)
    if (out / "best.json").exists():
        best = json.loads((out / "best.json").read_text())
        row = next(r for r in rows if (int(r["WQ1"]), int(r["WQ2"])) == (best["WQ1"], best["WQ2"]))
        assert row["feasible"] == "True"
    else:
        assert not any(r["feasible"] == "True" for r in rows)


def test_when_no_trial_keeps_the_constraints_none_is_best(sweep, tick_file, tmp_path):
    out = tmp_path / "none"
    code, printed, err = sweep(
        "--data", tick_file, "--vary", "WQ1=3:4", "--constraint", "total_trade_count<0", "--out", out,
        "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    assert "no trial has a sharpe_ratio within the constraints; nothing to call best" in printed
    assert not (out / "best.json").exists()
    assert {r["feasible"] for r in read_results(out / "results.csv")} == {"False"}


@pytest.mark.parametrize(
    "text, figure, op, bound, figures, violation",
    [
        ("total_trade_count>=20", "total_trade_count", ">=", 20.0, {"total_trade_count": 25}, 0.0),
        ("total_trade_count >= 20", "total_trade_count", ">=", 20.0, {"total_trade_count": 12}, 8.0),
        ("max_drawdown>-500", "max_drawdown", ">", -500.0, {"max_drawdown": -800.0}, 300.0),
        ("sharpe_ratio<1.5", "sharpe_ratio", "<", 1.5, {"sharpe_ratio": None}, 1.0),  # no figure: outside
        ("orders!=0", "orders", "!=", 0.0, {"orders": 0}, 1e-9),
    ],
)
def test_constraints_read_and_measured(text, figure, op, bound, figures, violation):
    c = parse_constraint(text)
    assert (c.figure, c.op, c.bound) == (figure, op, bound)
    assert math.isclose(c.violation(figures), violation)


# ---- refusals -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        (["--search", "cmaes", "--vary", "WQ1=3,5,8"], "--search cmaes searches ranges only"),
        (
            ["--search", "cmaes", "--target", "sharpe_ratio", "--target", "max_drawdown"],
            "--search cmaes searches one target",
        ),
        (
            ["--strategy", "sweep_strategies:LeaningWQ", "--vary", "lean=0.1~0.9"],
            "--search grid cannot walk a continuous range",
        ),
        (["--vary", "WQ1=3~8", "--search", "tpe"], "--vary WQ1=3.0~8.0: a continuous range needs a float parameter"),
        (["--vary", "WQ1=0.5:2"], "--vary 'WQ1=0.5:2': a range of floats needs its step (A:B:STEP), or is continuous"),
        (["--vary", "WQ1=1:2:-0.5"], "--vary 'WQ1=1:2:-0.5': the step must be above 0"),
        (["--vary", "WQ1=2~1"], "--vary 'WQ1=2~1': the range 2.0~1.0 is empty"),
        (["--constraint", "trades>=3"], "--constraint 'trades>=3': no such figure in summary.json"),
        (["--constraint", "total_trade_count=>3"], "--constraint 'total_trade_count=>3': expected FIGURE OP NUMBER"),
        (["--constraint", "total_trade_count>=many"], "--constraint 'total_trade_count>=many': 'many' is not a number"),
        (["--target", "sharpe_ratio", "--target", "sharpe_ratio"], "--target: a figure is named twice"),
        (["--batch", "0"], "argument --batch: '0' is below 1"),
    ],
)
def test_search_options_that_cannot_work_get_one_line(sweep, tmp_path, args, message):
    out = tmp_path / "refused"
    code, printed, err = sweep(*args, "--out", out, "--no-progress")
    assert (code, printed) == (2, "")
    assert err.startswith(f"wq-backtest sweep: error: {message}"), err
    assert err.count("\n") == 1
    assert not out.exists()
