"""What a sweep leaves in its folder: results.csv, best.json, overfitting.json and report.html (heatmap.py
draws heatmap.png), from the ranked trials."""

import csv
import json
import math
import os
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ..results.figures import aim_of
from .ranking import cell_text, surface, target_value
from .trial_records import TrialRecord

if TYPE_CHECKING:
    from ..output.pages.sweep import TrialRow
    from ..results.overfitting import Overfitting
    from .space import Dimension
    from .sweep_overfitting import SweepOverfitting

TOP_IN_REPORT = 20


def write_results(path: str | os.PathLike[str], columns: Sequence[str], values: Iterable[Sequence[object]]) -> Path:
    path = Path(path)
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        for row in values:
            writer.writerow([cell_text(v) for v in row])
    return path


def write_best(path: str | os.PathLike[str], setting: Mapping[str, object]) -> Path:
    path = Path(path)
    path.write_text(json.dumps(setting, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    return path


def write_overfitting(path: str | os.PathLike[str], assessment: "SweepOverfitting") -> Path:
    """overfitting.json: the sweep's deflated Sharpe ratio, PBO and degradation figures (sweep.sweep_overfitting)."""
    path = Path(path)
    path.write_text(json.dumps(assessment.figures(), indent=2, allow_nan=True) + "\n", encoding="utf-8")
    return path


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
