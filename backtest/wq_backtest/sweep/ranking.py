"""How a sweep's trials are ranked: by the target (constraints first), the Pareto front of several
targets, and the table of results.csv and the heatmap's surface made from the ranking."""

import json
import math
from collections.abc import Collection, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from ..results.figures import score
from .objectives import Constraint, better
from .trial_records import TrialOutcome, TrialRecord

if TYPE_CHECKING:
    from .space import Dimension

HOLDOUT_PREFIX = "holdout_"


TRIAL_COLUMNS = ("trial", "status", "error", "duration_s", "worker", "trades_sha256")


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


def cell_text(value: object) -> str:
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
