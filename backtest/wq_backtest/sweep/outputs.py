"""What a sweep leaves in its folder: results.csv, best.json, overfitting.json, heatmap.png and report.html."""

import csv
import html
import json
import math
import os
from collections.abc import Callable, Collection, Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .objectives import Constraint, better
from .records import TrialOutcome, TrialRecord

if TYPE_CHECKING:
    import plotly.graph_objects as go
    from matplotlib.figure import Figure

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
    from .objectives import MINIMISED, violation

    sign = 1.0 if target in MINIMISED else -1.0
    value = target_value(row, target)
    if value is None:
        group = 2 if row.done else 3
    else:
        group = 1 if violation(row, constraints) > 0 else 0
    return (group, sign * (value if value is not None else 0.0), row.number)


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
    from .objectives import MINIMISED, pareto_front, violation

    rows = [
        r for r in ranked if violation(r, constraints) == 0 and all(target_value(r, t) is not None for t in targets)
    ]
    # Every target of these rows is a number (checked above).
    values = [[float(target_value(r, t) or 0.0) for t in targets] for r in rows]
    points = [tuple(-v if t in MINIMISED else v for v, t in zip(vs, targets)) for vs in values]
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


def _over_others(dims: Sequence["Dimension"]) -> str:
    return f" (best over {', '.join(d.name for d in dims[2:])})" if len(dims) > 2 else ""


CLIP_TEXT = "colours clipped to the 5th-95th percentile"


def _axis_labels(
    set_ticks: Callable[[list[int], list[str]], object], values: Sequence[object], inches: float, across: bool = True
) -> None:
    """Every k-th value labelled, k chosen so that the labels fit side by side: along x a label takes
    about 0.085 inch a character plus a gap, along y a line of about a quarter inch; the axes take
    about four fifths of the picture."""
    n = len(values)
    longest = max((len(str(v)) for v in values), default=1)
    room = 0.085 * longest + 0.2 if across else 0.25
    most = max(2, int(inches * 0.8 / room))
    step = max(1, math.ceil(n / most))
    at = list(range(0, n, step))
    set_ticks(at, [str(values[i]) for i in at])


def write_heatmap(
    path: str | os.PathLike[str],
    ranked: Sequence[TrialRecord],
    dims: Sequence["Dimension"],
    target: str,
    keep: Callable[["Figure"], object] | None = None,
) -> Path:
    """heatmap.png: the target over the first two varied parameters (a line for one). ``keep``, when
    given, is called with the figure before it is closed (to look at what was drawn)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    from .sweep_page import clip_note, clip_range

    path = Path(path)
    xs, ys, z = surface(ranked, dims, target)
    # The picture grows with the grid (within bounds) so that cells and labels keep a readable size.
    width = min(16.0, max(8.0, 2.5 + 0.45 * len(xs)))
    height = min(12.0, max(5.5, 2.0 + 0.32 * len(ys))) if len(dims) > 1 else 4.5
    fig, ax = plt.subplots(figsize=(width, height), dpi=110)
    try:
        if len(dims) == 1:
            values = [np.nan if v is None else v for v in z[0]]
            ax.plot(range(len(xs)), values, marker="o", color="#1f77b4")
            _axis_labels(ax.set_xticks, xs, width)
            ax.set_xlabel(dims[0].name)
            ax.set_ylabel(target)
            ax.grid(alpha=0.3)
        else:
            grid = np.array([[np.nan if v is None else v for v in row] for row in z], dtype=float)
            clip = clip_range(grid[np.isfinite(grid)].tolist())
            image = ax.imshow(
                np.ma.masked_invalid(grid),
                origin="lower",
                aspect="auto",
                cmap="viridis",
                vmin=clip[0] if clip else None,
                vmax=clip[1] if clip else None,
            )
            bar = fig.colorbar(image, ax=ax, extend="both" if clip else "neither")
            bar.set_label(f"{target} ({CLIP_TEXT})" if clip else target)
            _axis_labels(ax.set_xticks, xs, width)
            _axis_labels(ax.set_yticks, ys, height, across=False)
            ax.set_xlabel(dims[0].name)
            ax.set_ylabel(dims[1].name)
            # Values in the cells while they fit: about 0.5 inch a cell across.
            if clip and width / len(xs) >= 0.42 and height / len(ys) >= 0.2:
                middle = (clip[0] + clip[1]) / 2
                size = max(6, min(9, int(width / len(xs) * 14)))
                for j, row in enumerate(grid):
                    for i, v in enumerate(row):
                        if np.isfinite(v):
                            ax.text(
                                i,
                                j,
                                f"{v:.3g}",
                                ha="center",
                                va="center",
                                fontsize=size,
                                color="black" if v > middle else "white",
                            )
            if clip:
                fig.text(0.01, 0.005, clip_note(grid[np.isfinite(grid)].tolist(), clip), fontsize=7, color="#555")
        ax.set_title(f"{target} by {', '.join(d.name for d in dims[:2])}{_over_others(dims)}")
        fig.tight_layout()
        fig.savefig(path)
        if keep is not None:
            keep(fig)
    finally:
        plt.close(fig)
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
    overfitting_section: str | None = None,
) -> Path:
    """The sweep's report.html (sweep_page.py): the target over the varied parameters, the best
    trial's neighbourhood, the TPE search history (``history``), the holdout bars, the overfitting
    statistics, and the top trials with links to the reports of those in ``links`` (trial number ->
    report path). ``overfitting_section``: overfitting_html(overfitting), when made already."""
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
        extra_html=pareto_html(ranked, front, targets)
        + (overfitting_html(overfitting) if overfitting_section is None else overfitting_section),
    )


def pareto_figure(ranked: Iterable[TrialRecord], front: Sequence[TrialRecord], targets: Sequence[str]) -> "go.Figure":
    """The trials over the first two targets, the Pareto front's trials drawn over them and joined."""
    import plotly.graph_objects as go

    x_name, y_name = targets[0], targets[1]
    keys = {r.key for r in front}

    def points(rows: Iterable[TrialRecord]) -> tuple[list[float | None], list[float | None], list[str]]:
        rows = [r for r in rows if target_value(r, x_name) is not None and target_value(r, y_name) is not None]
        return (
            [target_value(r, x_name) for r in rows],
            [target_value(r, y_name) for r in rows],
            [f"trial {r.number + 1}: " + ", ".join(f"{k}={v}" for k, v in r.setting.items()) for r in rows],
        )

    others = points([r for r in ranked if r.key not in keys])
    ordered = points(sorted(front, key=lambda r: target_value(r, x_name) or 0.0))
    fig = go.Figure()
    fig.add_trace(
        go.Scatter(
            x=others[0],
            y=others[1],
            text=others[2],
            mode="markers",
            name="other trials",
            marker={"color": "#9a9a9a", "size": 6, "opacity": 0.6},
            hovertemplate="%{text}<br>%{x:.4g}, %{y:.4g}<extra></extra>",
        )
    )
    fig.add_trace(
        go.Scatter(
            x=ordered[0],
            y=ordered[1],
            text=ordered[2],
            mode="lines+markers",
            name="Pareto front",
            line={"color": "#d7191c", "shape": "hv"},
            marker={"color": "#d7191c", "size": 9},
            hovertemplate="%{text}<br>%{x:.4g}, %{y:.4g}<extra></extra>",
        )
    )
    fig.update_layout(
        xaxis_title=x_name,
        yaxis_title=y_name,
        height=460,
        template="plotly_white",
        margin={"l": 70, "r": 30, "t": 40, "b": 60},
    )
    return fig


def pareto_html(
    ranked: Iterable[TrialRecord], front: Sequence[TrialRecord] | None, targets: Sequence[str] | None
) -> str:
    """The page section of a search of several targets: its Pareto front's chart and its trials."""
    if front is None or targets is None or len(targets) < 2:
        return ""
    from .objectives import direction

    aims = ", ".join(
        f"{html.escape(t)} ({'minimised' if direction(t) == 'minimize' else 'maximised'})" for t in targets
    )
    note = f" The chart shows the first two of the {len(targets)} targets." if len(targets) > 2 else ""
    chart = pareto_figure(ranked, front, targets).to_html(
        full_html=False, include_plotlyjs=False, config={"displaylogo": False}
    )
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


def _overfitting_figure(cscv: "Overfitting") -> "go.Figure":
    """The splits of CSCV: the logits' histogram, and the winner's out-of-sample against in-sample Sharpe."""
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    fig = make_subplots(
        rows=1,
        cols=2,
        subplot_titles=(
            "Out-of-sample rank of the in-sample winner (logit; at or below 0: overfit)",
            "Winner's Sharpe ratio: out of sample against in sample",
        ),
    )
    fig.add_trace(go.Histogram(x=cscv.logits.tolist(), nbinsx=30, marker_color="#1f77b4", name="splits"), 1, 1)
    fig.add_vline(x=0, line_color="#d7191c", line_dash="dash", row=1, col=1)
    fig.add_trace(
        go.Scatter(
            x=cscv.in_sample.tolist(),
            y=cscv.out_of_sample.tolist(),
            mode="markers",
            marker={"size": 5, "opacity": 0.5, "color": "#ff7f0e"},
            name="split",
            hovertemplate="in sample %{x:.3g}<br>out of sample %{y:.3g}<extra></extra>",
        ),
        1,
        2,
    )
    if cscv.slope is not None and cscv.intercept is not None:  # found together
        low, high = float(cscv.in_sample.min()), float(cscv.in_sample.max())
        fig.add_trace(
            go.Scatter(
                x=[low, high],
                y=[cscv.intercept + cscv.slope * low, cscv.intercept + cscv.slope * high],
                mode="lines",
                line={"color": "#333"},
                name=f"slope {cscv.slope:.2f}",
            ),
            1,
            2,
        )
    fig.update_xaxes(title_text="logit", row=1, col=1)
    fig.update_xaxes(title_text="in-sample Sharpe", row=1, col=2)
    fig.update_yaxes(title_text="splits", row=1, col=1)
    fig.update_yaxes(title_text="out-of-sample Sharpe", row=1, col=2)
    fig.update_layout(height=420, showlegend=False, margin={"l": 70, "r": 30, "t": 60, "b": 60})
    return fig


def overfitting_html(assessment: "SweepOverfitting | None") -> str:
    """The page section of the overfitting statistics: the printout's lines and, with CSCV, its chart."""
    if assessment is None:
        return ""
    items = "".join(f"<li>{html.escape(line)}</li>" for line in assessment.lines())
    chart = ""
    if assessment.cscv is not None:
        chart = _overfitting_figure(assessment.cscv).to_html(
            full_html=False, include_plotlyjs=False, config={"displaylogo": False}
        )
    return f'<h2>Overfitting</h2>\n<ul id="overfitting">{items}</ul>\n<div id="overfitting-chart">{chart}</div>'
