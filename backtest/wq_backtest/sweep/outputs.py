"""What a sweep leaves in its folder: results.csv, best.json, heatmap.png and report.html."""

import csv
import html
import json
import math
from pathlib import Path

from .records import TrialOutcome, TrialRecord

HOLDOUT_PREFIX = "holdout_"
TRIAL_COLUMNS = ("trial", "status", "error", "duration", "worker", "trades_sha256")
TOP_IN_REPORT = 20


def target_value(row: TrialRecord | TrialOutcome | None, target: str) -> float | None:
    """The row's target as a float, or None (no row, failed trial, missing figure, not a number)."""
    if row is None or not row.done or not row.figures:
        return None
    value = row.figures.get(target)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
        return None
    return float(value)


def rank(rows: list[TrialRecord], target: str) -> list[TrialRecord]:
    """Best first: finished trials by target (highest first), then those without one, then failed ones."""

    def order(row):
        value = target_value(row, target)
        group = 0 if value is not None else (1 if row.done else 2)
        return (group, -(value if value is not None else 0.0), row.number)

    return sorted(rows, key=order)


def figure_names(rows):
    """Summary figure names in the order the summary gives them."""
    names = []
    for row in rows:
        for name in row.figures or {}:
            if name not in names:
                names.append(name)
    return names


def _cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (dict, list)):
        return json.dumps(value, sort_keys=True)
    return str(value)


def table(ranked, dims, holdout):
    """(column names, rows of values) of results.csv; ``holdout``: key -> holdout row."""
    figures = figure_names(ranked)
    columns = [d.name for d in dims] + figures
    if holdout:
        columns += [HOLDOUT_PREFIX + name for name in figures]
    columns += list(TRIAL_COLUMNS)
    out = []
    for row in ranked:
        values = [row.setting.get(d.name) for d in dims]
        values += [(row.figures or {}).get(name) for name in figures]
        if holdout:
            h = holdout.get(row.key)
            hfig = (h.figures or {}) if h is not None and h.done else {}
            values += [hfig.get(name) for name in figures]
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


def write_results(path, columns, values) -> Path:
    path = Path(path)
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        for row in values:
            writer.writerow([_cell(v) for v in row])
    return path


def write_best(path, setting) -> Path:
    path = Path(path)
    path.write_text(json.dumps(setting, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    return path


def surface(ranked, dims, target):
    """The target over the first two varied parameters: (x values, y values, z[y][x]).

    Where more parameters vary, each cell holds the best value over the others.
    With one varied parameter, y is [None] and z one row.
    """
    xs = list(dims[0].values)
    ys = list(dims[1].values) if len(dims) > 1 else [None]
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
        if best is None or value > best:
            z[j][i] = value
    return xs, ys, z


def _over_others(dims):
    return f" (best over {', '.join(d.name for d in dims[2:])})" if len(dims) > 2 else ""


def write_heatmap(path, ranked, dims, target) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    path = Path(path)
    xs, ys, z = surface(ranked, dims, target)
    fig, ax = plt.subplots(figsize=(8, 5.5) if len(dims) > 1 else (8, 4.5), dpi=110)
    try:
        if len(dims) == 1:
            values = [np.nan if v is None else v for v in z[0]]
            ax.plot(range(len(xs)), values, marker="o", color="#1f77b4")
            ax.set_xticks(range(len(xs)), [str(x) for x in xs])
            ax.set_xlabel(dims[0].name)
            ax.set_ylabel(target)
            ax.grid(alpha=0.3)
        else:
            grid = np.array([[np.nan if v is None else v for v in row] for row in z], dtype=float)
            finite = grid[np.isfinite(grid)]
            image = ax.imshow(np.ma.masked_invalid(grid), origin="lower", aspect="auto", cmap="viridis")
            fig.colorbar(image, ax=ax, label=target)
            ax.set_xticks(range(len(xs)), [str(x) for x in xs])
            ax.set_yticks(range(len(ys)), [str(y) for y in ys])
            ax.set_xlabel(dims[0].name)
            ax.set_ylabel(dims[1].name)
            if len(xs) * len(ys) <= 400 and finite.size:
                middle = (float(finite.min()) + float(finite.max())) / 2
                for j, row in enumerate(grid):
                    for i, v in enumerate(row):
                        if np.isfinite(v):
                            ax.text(
                                i,
                                j,
                                f"{v:.3g}",
                                ha="center",
                                va="center",
                                fontsize=8,
                                color="black" if v > middle else "white",
                            )
        ax.set_title(f"{target} by {', '.join(d.name for d in dims[:2])}{_over_others(dims)}")
        fig.tight_layout()
        fig.savefig(path)
    finally:
        plt.close(fig)
    return path


def _plotly_figure(ranked, dims, target):
    import plotly.graph_objects as go

    xs, ys, z = surface(ranked, dims, target)
    labels_x = [str(x) for x in xs]
    if len(dims) == 1:
        fig = go.Figure(
            go.Scatter(
                x=labels_x,
                y=z[0],
                mode="lines+markers",
                name=target,
                hovertemplate=f"{dims[0].name}=%{{x}}<br>{target}=%{{y:.4g}}<extra></extra>",
            )
        )
        fig.update_layout(xaxis_title=dims[0].name, yaxis_title=target)
    else:
        labels_y = [str(y) for y in ys]
        fig = go.Figure(
            go.Heatmap(
                x=labels_x,
                y=labels_y,
                z=z,
                colorscale="Viridis",
                colorbar={"title": {"text": target}},
                hovertemplate=f"{dims[0].name}=%{{x}}<br>{dims[1].name}=%{{y}}<br>{target}=%{{z:.4g}}<extra></extra>",
            )
        )
        fig.update_layout(
            xaxis_title=dims[0].name, yaxis_title=dims[1].name, xaxis={"type": "category"}, yaxis={"type": "category"}
        )
    fig.update_layout(
        title=f"{target} by {', '.join(d.name for d in dims[:2])}{_over_others(dims)}",
        height=520,
        margin={"l": 70, "r": 30, "t": 60, "b": 60},
    )
    return fig


def _html_cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return f"{value:.6g}"
    return html.escape(str(value))


def _holdout_figure(ranked, dims, holdout, figures):
    """In-sample against holdout for the trials that have a holdout run, best first: one panel per figure."""
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    rows = [r for r in ranked if r.key in holdout][:10]
    labels = [", ".join(f"{d.name}={r.setting.get(d.name)}" for d in dims) for r in rows]
    fig = make_subplots(rows=1, cols=len(figures), subplot_titles=figures)
    for column, figure in enumerate(figures, 1):
        inside = [target_value(r, figure) for r in rows]
        held = [target_value(holdout[r.key], figure) for r in rows]
        fig.add_trace(
            go.Bar(
                x=labels, y=inside, name="in-sample", marker_color="#1f77b4", showlegend=column == 1, legendgroup="in"
            ),
            row=1,
            col=column,
        )
        fig.add_trace(
            go.Bar(x=labels, y=held, name="holdout", marker_color="#ff7f0e", showlegend=column == 1, legendgroup="out"),
            row=1,
            col=column,
        )
    fig.update_layout(
        title="The best trials on the held-out part of the test period",
        barmode="group",
        height=460,
        margin={"l": 70, "r": 30, "t": 80, "b": 120},
    )
    return fig


def write_report(path, ranked, dims, target, holdout, heading, notes=()) -> Path:
    """A self-contained page: the interactive heatmap (plotly's script inline), with a holdout the
    in-sample and holdout figures of the best trials side by side, and the top trials."""
    path = Path(path)
    chart = _plotly_figure(ranked, dims, target).to_html(
        full_html=False, include_plotlyjs=True, config={"displaylogo": False}
    )
    if holdout:
        pair = [target] + (["total_net_pnl"] if target != "total_net_pnl" else [])
        chart += _holdout_figure(ranked, dims, holdout, pair).to_html(
            full_html=False, include_plotlyjs=False, config={"displaylogo": False}
        )
    shown = ["total_net_pnl", "max_drawdown", "total_trade_count", "round_trips", "win_rate"]
    shown = [target] + [name for name in shown if name != target]
    head = ["#"] + [d.name for d in dims] + shown
    if holdout:
        head += [HOLDOUT_PREFIX + name for name in shown]
    head += ["status"]
    lines = []
    for place, row in enumerate(ranked[:TOP_IN_REPORT], 1):
        figures = row.figures or {}
        cells = [place] + [row.setting.get(d.name) for d in dims] + [figures.get(n) for n in shown]
        if holdout:
            h = holdout.get(row.key)
            hfig = (h.figures or {}) if h is not None and h.done else {}
            cells += [hfig.get(n) for n in shown]
        status = row.state.value if row.done else f"{row.state.value}: {row.error}"
        cells += [status]
        lines.append("<tr>" + "".join(f"<td>{_html_cell(c)}</td>" for c in cells) + "</tr>")
    table_html = (
        '<div class="wide"><table><thead><tr>'
        + "".join(f"<th>{html.escape(h)}</th>" for h in head)
        + "</tr></thead><tbody>"
        + "\n".join(lines)
        + "</tbody></table></div>"
    )
    note_html = "".join(f"<p>{html.escape(n)}</p>" for n in notes)
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(heading)}</title>
<style>
body {{ font-family: system-ui, sans-serif; margin: 1.5em 2em; color: #222; }}
table {{ border-collapse: collapse; font-size: 0.9em; }}
th, td {{ border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: right; }}
th {{ background: #f2f2f2; }}
.wide {{ overflow-x: auto; }}
td:last-child {{ text-align: left; }}
</style></head>
<body>
<h1>{html.escape(heading)}</h1>
{note_html}
<div id="chart">{chart}</div>
<h2>Top trials by {html.escape(target)}</h2>
{table_html}
</body></html>
"""
    path.write_text(page, encoding="utf-8")
    return path
