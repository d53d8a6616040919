"""What a sweep leaves in its folder: results.csv, best.json, overfitting.json and report.html (heatmap.py
draws heatmap.png)."""

import csv
import json
import math
import os
from collections.abc import Collection, Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..results.figures import aim_of, score
from .objectives import Constraint, better
from .records import TrialOutcome, TrialRecord

if TYPE_CHECKING:
    from ..output.pages.sweep import TrialRow
    from ..results.overfitting import Overfitting
    from .overfit import SweepOverfitting
    from .space import Dimension

HOLDOUT_PREFIX = "holdout_"
TRIAL_COLUMNS = ("trial", "status", "error", "duration_s", "worker", "trades_sha256")
TOP_IN_REPORT = 20


def target_value(row: TrialRecord | TrialOutcome | None, target: str) -> float | None:
    """The row's target as a float, or None (no row, failed trial, missing figure, not a number)."""
    if row is None or not row.done or not row.figures:
        return None
    value = row.figures.get(target)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
        return None
    return float(value)


def rank_key(
    row: TrialRecord | TrialOutcome, target: str, constraints: Collection[Constraint] = ()
) -> tuple[int, float, int]:
    """Where ``row`` sorts in rank(): smaller is better, and no two trials' keys are equal."""
    from .objectives import violation

    value = target_value(row, target)
    if value is None:
        group = 2 if row.done else 3
    else:
        group = 1 if violation(row, constraints) > 0 else 0
    return (group, -score(target, value) if value is not None else 0.0, row.number)


def rank(rows: Iterable[TrialRecord], target: str, constraints: Collection[Constraint] = ()) -> list[TrialRecord]:
    """Best first: finished trials within the constraints by target (best first, in the target's
    direction), then those outside a constraint, then those without a target value, then failed ones."""
    constraints = tuple(constraints)
    return sorted(rows, key=lambda row: rank_key(row, target, constraints))


def pareto_keys(
    ranked: Iterable[TrialRecord], targets: Sequence[str], constraints: Collection[Constraint] = ()
) -> set[str]:
    """Keys of the trials on the Pareto front of ``targets``: within the constraints, with every target
    a number, and no other such trial at least as good in every target and better in one."""
    from .objectives import pareto_front, violation

    rows = [
        r for r in ranked if violation(r, constraints) == 0 and all(target_value(r, t) is not None for t in targets)
    ]
    # Every target of these rows is a number (checked above).
    values = [[float(target_value(r, t) or 0.0) for t in targets] for r in rows]
    points = [tuple(score(t, v) for v, t in zip(vs, targets)) for vs in values]
    return {rows[i].key for i in pareto_front(points)}


def figure_names(rows: Iterable[TrialRecord]) -> list[str]:
    """Summary figure names in the order the summary gives them."""
    names: list[str] = []
    for row in rows:
        for name in row.figures or {}:
            if name not in names:
                names.append(name)
    return names


def _cell(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (dict, list)):
        return json.dumps(value, sort_keys=True)
    return str(value)


def table(
    ranked: Iterable[TrialRecord],
    dims: Sequence["Dimension"],
    holdout: Mapping[str, TrialRecord] | None,
    constraints: Collection[Constraint] = (),
    front: Collection[str] | None = None,
) -> tuple[list[str], list[list[object]]]:
    """(column names, rows of values) of results.csv; ``holdout``: key -> holdout row.

    With constraints a ``feasible`` column says whether the trial keeps them
    all; with several targets (``front``: the keys on their Pareto front) a
    ``pareto_front`` column says whether it is on the front.
    """
    from .objectives import violation

    figures = figure_names(ranked)
    columns = [d.name for d in dims] + figures
    if holdout:
        columns += [HOLDOUT_PREFIX + name for name in figures]
    if constraints:
        columns.append("feasible")
    if front is not None:
        columns.append("pareto_front")
    columns += list(TRIAL_COLUMNS)
    out: list[list[object]] = []
    for row in ranked:
        values: list[object] = [row.setting.get(d.name) for d in dims]
        values += [(row.figures or {}).get(name) for name in figures]
        if holdout:
            h = holdout.get(row.key)
            hfig = (h.figures or {}) if h and h.done else {}
            values += [hfig.get(name) for name in figures]
        if constraints:
            values.append(row.done and violation(row, constraints) == 0)
        if front is not None:
            values.append(row.key in front)
        values += [
            row.number,
            row.state.value,
            row.error,
            round(row.duration, 6),
            row.worker,
            row.trades_sha256,
        ]
        out.append(values)
    return columns, out


def write_results(path: str | os.PathLike[str], columns: Sequence[str], values: Iterable[Sequence[object]]) -> Path:
    path = Path(path)
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        for row in values:
            writer.writerow([_cell(v) for v in row])
    return path


def write_best(path: str | os.PathLike[str], setting: Mapping[str, object]) -> Path:
    path = Path(path)
    path.write_text(json.dumps(setting, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    return path


def write_overfitting(path: str | os.PathLike[str], assessment: "SweepOverfitting") -> Path:
    """overfitting.json: the sweep's deflated Sharpe ratio, PBO and degradation figures (sweep.overfit)."""
    path = Path(path)
    path.write_text(json.dumps(assessment.figures(), indent=2, allow_nan=True) + "\n", encoding="utf-8")
    return path


def surface(
    ranked: Sequence[TrialRecord], dims: Sequence["Dimension"], target: str
) -> tuple[list[Any], list[Any], list[list[float | None]]]:
    """The target over the first two varied parameters: (x values, y values, z[y][x]).

    Where more parameters vary, each cell holds the best value over the others.
    With one varied parameter, y is [None] and z one row.
    """

    def axis(dim: "Dimension") -> list[Any]:
        # A continuous range has no grid: its axis is the values the trials drew, in order.
        if dim.continuous:
            return sorted({r.setting[dim.name] for r in ranked if dim.name in r.setting})
        return list(dim.values)

    xs = axis(dims[0])
    ys = axis(dims[1]) if len(dims) > 1 else [None]
    z: list[list[float | None]] = [[None] * len(xs) for _ in ys]
    index_x = {json.dumps(v): i for i, v in enumerate(xs)}
    index_y = {json.dumps(v): i for i, v in enumerate(ys)}
    for row in ranked:
        value = target_value(row, target)
        if value is None:
            continue
        i = index_x.get(json.dumps(row.setting.get(dims[0].name)))
        j = index_y.get(json.dumps(row.setting.get(dims[1].name))) if len(dims) > 1 else 0
        if i is None or j is None:
            continue
        best = z[j][i]
        if best is None or better(target, value, best):
            z[j][i] = value
    return xs, ys, z


def write_report(
    path: str | os.PathLike[str],
    ranked: Sequence[TrialRecord],
    dims: Sequence["Dimension"],
    target: str,
    holdout: Mapping[str, TrialRecord] | None,
    heading: str,
    notes: Iterable[str] = (),
    overfitting: "SweepOverfitting | None" = None,
    *,
    targets: Sequence[str] | None = None,
    facts: Iterable[tuple[str, Mapping[Any, Any]]] = (),
    history: bool = False,
    links: Mapping[int, str | os.PathLike[str]] | None = None,
    library: str | os.PathLike[str],
    front: Sequence[TrialRecord] | None = None,
) -> Path:
    """The sweep's report.html (output/pages/sweep.py): the target over the varied parameters, the best
    trial's neighbourhood, the TPE search history (``history``), the holdout bars, the overfitting
    statistics, and the top trials with links to the reports of those in ``links`` (trial number ->
    report path)."""
    from ..output.pages.sweep import write_sweep_page

    links = links or {}
    rows = [
        _trial_row(row, [d.name for d in dims], holdout.get(row.key) if holdout else None, links.get(row.number))
        for row in ranked[:TOP_IN_REPORT]
    ]
    return write_sweep_page(
        path,
        heading,
        target=target,
        names=[d.name for d in dims],
        surface=surface(ranked, dims, target),
        stability=_stability(ranked, dims, target) if len(dims) > 1 else None,
        history=_history(ranked, target) if history else None,
        holdout=_holdout(ranked, dims, target, holdout) if holdout else None,
        rows=rows,
        library=library,
        notes=notes,
        facts=facts,
        sections=[pareto_html(ranked, front, targets), overfitting_html(overfitting)],
    )


def _trial_row(
    row: TrialRecord, names: Sequence[str], held: TrialRecord | None, report: str | os.PathLike[str] | None
) -> "TrialRow":
    from ..output.pages.sweep import TrialRow

    return TrialRow(
        number=row.number,
        setting=[row.setting.get(n) for n in names],
        figures=row.figures,
        holdout=(held.figures or {}) if held and held.done else {},
        report=report,
        status=row.state.value if row.done else f"{row.state.value}: {row.error}",
    )


def _stability(ranked: Sequence[TrialRecord], dims: Sequence["Dimension"], target: str) -> dict | None:
    """For each varied parameter, the target along that parameter with every other one held at the
    best trial's value: how far the best stands on a ridge or a peak. None without a best trial."""
    best = next((r for r in ranked if target_value(r, target) is not None), None)
    if best is None:
        return None
    lines: list[dict] = []
    for d in dims:
        others = {o.name: best.setting.get(o.name) for o in dims if o.name != d.name}
        along: dict[str, float] = {}
        for row in ranked:
            v = target_value(row, target)
            if v is None or any(row.setting.get(k) != w for k, w in others.items()):
                continue
            along[json.dumps(row.setting.get(d.name))] = v
        xs = [x for x in d.values if json.dumps(x) in along]
        lines.append(
            dict(
                name=d.name,
                x=[str(x) for x in xs],
                y=[along[json.dumps(x)] for x in xs],
                best=str(best.setting.get(d.name)),
                held=", ".join(f"{k}={v}" for k, v in others.items()),
            )
        )
    return dict(lines=lines, best=target_value(best, target))


def _history(rows: Iterable[TrialRecord], target: str) -> dict:
    """The target of each trial in the order they ran, and the best so far."""
    ordered = sorted(rows, key=lambda r: r.number)
    ys = [target_value(r, target) for r in ordered]
    best: float | None
    running: list[float | None]
    best, running = None, []
    for v in ys:
        if v is not None and (best is None or v > best):
            best = v
        running.append(best)
    return dict(x=[r.number + 1 for r in ordered], y=ys, best=running)


def _holdout(
    ranked: Sequence[TrialRecord], dims: Sequence["Dimension"], target: str, holdout: Mapping[str, TrialRecord]
) -> dict:
    """The ten best trials' target (and net PnL) in sample and on the held-out part."""
    figures = [target] + (["total_net_pnl"] if target != "total_net_pnl" else [])
    rows = [r for r in ranked if r.key in holdout][:10]
    return dict(
        figures=figures,
        labels=[", ".join(f"{d.name}={r.setting.get(d.name)}" for d in dims) for r in rows],
        inside=[[target_value(r, f) for r in rows] for f in figures],
        held=[[target_value(holdout[r.key], f) for r in rows] for f in figures],
    )


def _numbers(values: Iterable[float | None]) -> list[float | None]:
    """The values as JSON can hold them: a NaN or an infinity becomes null, a point the chart leaves out."""
    return [None if v is None or not math.isfinite(v) else float(v) for v in values]


def _pareto_data(ranked: Iterable[TrialRecord], front: Sequence[TrialRecord], targets: Sequence[str]) -> dict:
    """The trials over the first two targets, the Pareto front's trials apart, ordered along x to be joined."""
    x_name, y_name = targets[0], targets[1]
    keys = {r.key for r in front}

    def points(rows: Iterable[TrialRecord]) -> dict[str, list]:
        rows = [r for r in rows if target_value(r, x_name) is not None and target_value(r, y_name) is not None]
        return {
            "x": _numbers(target_value(r, x_name) for r in rows),
            "y": _numbers(target_value(r, y_name) for r in rows),
            "text": [f"trial {r.number + 1}: " + ", ".join(f"{k}={v}" for k, v in r.setting.items()) for r in rows],
        }

    return {
        "xname": x_name,
        "yname": y_name,
        "others": points([r for r in ranked if r.key not in keys]),
        "front": points(sorted(front, key=lambda r: target_value(r, x_name) or 0.0)),
    }


def _overfitting_data(cscv: "Overfitting") -> dict:
    """The splits of CSCV: the logits (their histogram), and the winner's out-of-sample against in-sample
    Sharpe with the fitted line."""
    fit = None
    if cscv.slope is not None and cscv.intercept is not None:  # found together
        low, high = float(cscv.in_sample.min()), float(cscv.in_sample.max())
        fit = {
            "x": _numbers([low, high]),
            "y": _numbers([cscv.intercept + cscv.slope * low, cscv.intercept + cscv.slope * high]),
            "name": f"slope {cscv.slope:.2f}",
        }
    return {
        "titles": [
            "Out-of-sample rank of the in-sample winner (logit; at or below 0: overfit)",
            "Winner's Sharpe ratio: out of sample against in sample",
        ],
        "logits": _numbers(cscv.logits.tolist()),
        "in_sample": _numbers(cscv.in_sample.tolist()),
        "out_of_sample": _numbers(cscv.out_of_sample.tolist()),
        "fit": fit,
    }


def pareto_html(
    ranked: Iterable[TrialRecord], front: Sequence[TrialRecord] | None, targets: Sequence[str] | None
) -> str:
    """The page section of a search of several targets: its Pareto front's chart and its trials."""
    if front is None or targets is None or len(targets) < 2:
        return ""
    from ..output.pages.sweep import pareto_section

    aims = [(t, aim_of(t).value) for t in targets]
    names = list(front[0].setting) if front else []
    trials = [_front_row(r, targets) for r in front]
    return pareto_section(_pareto_data(ranked, front, targets), aims, names, trials)


def _front_row(row: TrialRecord, targets: Sequence[str]) -> "TrialRow":
    from ..output.pages.sweep import TrialRow

    return TrialRow(
        number=row.number,
        setting=list(row.setting.values()),
        figures={t: target_value(row, t) for t in targets},
        holdout=None,
        report=None,
        status=row.state.value,
    )


def overfitting_html(assessment: "SweepOverfitting | None") -> str:
    """The page section of the overfitting statistics: the printout's lines and, with CSCV, its chart."""
    if assessment is None:
        return ""
    from ..output.pages.sweep import overfitting_section

    splits = None if assessment.cscv is None else _overfitting_data(assessment.cscv)
    return overfitting_section(assessment.lines(), splits)
