"""What a sweep leaves in its folder: results.csv, best.json, overfitting.json and report.html (heatmap.py
draws heatmap.png)."""

import csv
import html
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
    """The sweep's report.html (sweep_page.py): the target over the varied parameters, the best
    trial's neighbourhood, the TPE search history (``history``), the holdout bars, the overfitting
    statistics, and the top trials with links to the reports of those in ``links`` (trial number ->
    report path)."""
    from .sweep_page import write_sweep_report

    return write_sweep_report(
        path,
        ranked,
        dims,
        target,
        holdout,
        heading,
        surface=surface(ranked, dims, target),
        value_of=target_value,
        top=TOP_IN_REPORT,
        notes=notes,
        facts=facts,
        history=history,
        links=links,
        library=library,
        extra_html=pareto_html(ranked, front, targets) + overfitting_html(overfitting),
    )


# The page's charts are drawn in the browser by the charting library report.html loads: each
# section carries its data as JSON and a small script, so that writing the page costs no charting
# library here (importing and warming one took a second after the last trial).
_WHITE = {"gridcolor": "#ebf0f8", "zerolinecolor": "#ebf0f8", "automargin": True}

_PARETO_SCRIPT = """
(function () {
  var P = JSON.parse(document.getElementById('pareto-data').textContent);
  var hover = '%{text}<br>%{x:.4g}, %{y:.4g}<extra></extra>';
  Plotly.newPlot('pareto', [
    {type: 'scatter', mode: 'markers', x: P.others.x, y: P.others.y, text: P.others.text, name: 'other trials',
      marker: {color: '#9a9a9a', size: 6, opacity: 0.6}, hovertemplate: hover},
    {type: 'scatter', mode: 'lines+markers', x: P.front.x, y: P.front.y, text: P.front.text, name: 'Pareto front',
      line: {color: '#d7191c', shape: 'hv'}, marker: {color: '#d7191c', size: 9}, hovertemplate: hover}],
    {height: 460, margin: {l: 70, r: 30, t: 40, b: 60}, paper_bgcolor: 'white', plot_bgcolor: 'white',
      xaxis: Object.assign({title: {text: P.xname}}, P.axis), yaxis: Object.assign({title: {text: P.yname}}, P.axis)},
    {responsive: true, displaylogo: false});
})();
"""

_SPLITS_SCRIPT = """
(function () {
  var O = JSON.parse(document.getElementById('splits-data').textContent);
  var traces = [
    {type: 'histogram', x: O.logits, nbinsx: 30, marker: {color: '#1f77b4'}, name: 'splits', xaxis: 'x', yaxis: 'y'},
    {type: 'scatter', mode: 'markers', x: O.in_sample, y: O.out_of_sample, name: 'split', xaxis: 'x2', yaxis: 'y2',
      marker: {size: 5, opacity: 0.5, color: '#ff7f0e'},
      hovertemplate: 'in sample %{x:.3g}<br>out of sample %{y:.3g}<extra></extra>'}];
  if (O.fit) {
    traces.push({type: 'scatter', mode: 'lines', x: O.fit.x, y: O.fit.y, name: O.fit.name, line: {color: '#333'},
      xaxis: 'x2', yaxis: 'y2'});
  }
  function title(text, x) {
    return {text: text, x: x, y: 1.0, xref: 'paper', yref: 'paper', xanchor: 'center', yanchor: 'bottom',
      showarrow: false, font: {size: 16}};
  }
  Plotly.newPlot('splits', traces, {
    height: 420, showlegend: false, margin: {l: 70, r: 30, t: 60, b: 60},
    xaxis: {domain: [0, 0.45], anchor: 'y', title: {text: 'logit'}},
    yaxis: {domain: [0, 1], anchor: 'x', title: {text: 'splits'}},
    xaxis2: {domain: [0.55, 1], anchor: 'y2', title: {text: 'in-sample Sharpe'}},
    yaxis2: {domain: [0, 1], anchor: 'x2', title: {text: 'out-of-sample Sharpe'}},
    annotations: [title(O.titles[0], 0.225), title(O.titles[1], 0.775)],
    shapes: [{type: 'line', xref: 'x', yref: 'y domain', x0: 0, x1: 0, y0: 0, y1: 1,
      line: {color: '#d7191c', dash: 'dash'}}]
  }, {responsive: true, displaylogo: false});
})();
"""


def _numbers(values: Iterable[float | None]) -> list[float | None]:
    """The values as JSON can hold them: a NaN or an infinity becomes null, a point the chart leaves out."""
    return [None if v is None or not math.isfinite(v) else float(v) for v in values]


def _chart(name: str, data: Mapping[str, Any], script: str) -> str:
    """A chart's element, its data (``name``-data) and the script that draws it once the page loads."""
    text = json.dumps(data, allow_nan=False).replace("</", "<\\/")  # "</" would end the script element
    return (
        f'<div id="{name}"></div>\n<script type="application/json" id="{name}-data">{text}</script>\n'
        f"<script>{script}</script>"
    )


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
        "axis": _WHITE,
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
    aims = ", ".join(f"{html.escape(t)} ({aim_of(t).value})" for t in targets)
    note = f" The chart shows the first two of the {len(targets)} targets." if len(targets) > 2 else ""
    chart = _chart("pareto", _pareto_data(ranked, front, targets), _PARETO_SCRIPT)
    cells = "".join(
        "<tr>"
        + f"<td>{r.number + 1}</td>"
        + "".join(f"<td>{html.escape(str(v))}</td>" for v in r.setting.values())
        + "".join(f"<td>{target_value(r, t):.4g}</td>" for t in targets)
        + "</tr>"
        for r in front
    )
    names = list(front[0].setting) if front else []
    head = "".join(f"<th>{html.escape(n)}</th>" for n in ["trial", *names, *targets])
    return (
        f'<h2>Pareto front</h2>\n<p id="pareto-note">{len(front)} trial(s) that no other trial beats in every '
        f"target at once: {aims}.{note}</p>\n"
        f'<div id="pareto-chart">{chart}</div>\n<table id="pareto-trials"><tr>{head}</tr>{cells}</table>'
    )


def overfitting_html(assessment: "SweepOverfitting | None") -> str:
    """The page section of the overfitting statistics: the printout's lines and, with CSCV, its chart."""
    if assessment is None:
        return ""
    items = "".join(f"<li>{html.escape(line)}</li>" for line in assessment.lines())
    chart = "" if assessment.cscv is None else _chart("splits", _overfitting_data(assessment.cscv), _SPLITS_SCRIPT)
    return f'<h2>Overfitting</h2>\n<ul id="overfitting">{items}</ul>\n<div id="overfitting-chart">{chart}</div>'
