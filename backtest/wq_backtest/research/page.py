"""report.html of a walk-forward analysis: one page that opens offline, the charting library beside it.

The out-of-sample balance day by day with each test window shaded and named
by its setting; each window's in- and out-of-sample figures side by side;
the windows' table with their overfitting statistics; the stitched summary.
"""

import html
import os
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .walkforward import ANNUAL_RETURN

if TYPE_CHECKING:
    from ..sweep.space import Dimension
    from .walkforward import WalkForwardResult, WindowOutcome

_BANDS = ("rgba(31, 119, 180, 0.10)", "rgba(255, 127, 14, 0.10)")


def _setting_text(w: "WindowOutcome", dims: "Sequence[Dimension]") -> str:
    return "none" if w.setting is None else ", ".join(f"{d.name}={w.setting.get(d.name)}" for d in dims)


def _balance_figure(wf: "WalkForwardResult", dims: "Sequence[Dimension]") -> Any:
    import plotly.graph_objects as go

    table = wf.stitched.daily  # type: ignore[union-attr]  # drawn only when there is a stitched run
    dates = [str(d) for d in table.date.tolist()]
    fig = go.Figure(
        go.Scatter(
            x=dates,
            y=table.balance.tolist(),
            mode="lines+markers",
            marker={"size": 4},
            name="out-of-sample balance",
            hovertemplate="%{x}<br>balance %{y:,.2f}<extra></extra>",
        )
    )
    for k, w in enumerate(wf.windows):
        fig.add_vrect(
            x0=str(w.window.test_first),
            x1=str(w.window.test_last),
            fillcolor=_BANDS[k % 2],
            line_width=0,
            annotation_text=f"{w.window.number + 1}: {_setting_text(w, dims)}",
            annotation_position="top left",
            annotation_font_size=10,
        )
    fig.update_layout(
        title="Out of sample: the test windows traded blind, one after another",
        xaxis={"type": "category", "title": "trading day"},
        yaxis_title="balance",
        height=460,
        margin={"l": 80, "r": 30, "t": 60, "b": 60},
    )
    return fig


def _windows_figure(wf: "WalkForwardResult", target: str) -> Any:
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    figures = [target] + ([ANNUAL_RETURN] if target != ANNUAL_RETURN else [])
    labels = [f"window {w.window.number + 1}" for w in wf.windows]
    fig = make_subplots(rows=1, cols=len(figures), subplot_titles=figures)
    for column, figure in enumerate(figures, 1):
        fig.add_trace(
            go.Bar(
                x=labels,
                y=[w.in_sample(figure) for w in wf.windows],
                name="in sample (training days)",
                marker_color="#1f77b4",
                showlegend=column == 1,
            ),
            1,
            column,
        )
        fig.add_trace(
            go.Bar(
                x=labels,
                y=[w.out_of_sample(figure) for w in wf.windows],
                name="out of sample (test days)",
                marker_color="#ff7f0e",
                showlegend=column == 1,
            ),
            1,
            column,
        )
    fig.update_layout(
        title="Each window's chosen setting: in sample and out of sample",
        barmode="group",
        height=420,
        margin={"l": 70, "r": 30, "t": 80, "b": 60},
    )
    return fig


def _number(value: object, fmt: str = ".4g") -> str:
    return "" if value is None else format(value, fmt)


def write_page(
    path: str | os.PathLike[str], wf: "WalkForwardResult", dims: "Sequence[Dimension]", target: str, heading: str
) -> Path:
    path = Path(path)
    charts = ""
    plotly_inline = True
    if wf.stitched is not None:
        charts += (
            '<div id="wf-balance">'
            + _balance_figure(wf, dims).to_html(full_html=False, include_plotlyjs=True, config={"displaylogo": False})
            + "</div>"
        )
        plotly_inline = False
    charts += (
        '<div id="wf-windows">'
        + _windows_figure(wf, target).to_html(
            full_html=False, include_plotlyjs=plotly_inline, config={"displaylogo": False}
        )
        + "</div>"
    )

    head = ["window", "training days", "test days", "trials", "setting", f"in-sample {target}"]
    head += [f"out-of-sample {target}", "in-sample annual return %", "out-of-sample annual return %"]
    head += ["efficiency %", "deflated Sharpe ratio %", "PBO %"]
    rows = []
    for w in wf.windows:
        stats = w.assessment.figures()
        cells = [
            str(w.window.number + 1),
            f"{w.window.train_first} to {w.window.train_last}",
            f"{w.window.test_first} to {w.window.test_last}",
            str(w.trials),
            _setting_text(w, dims),
            _number(w.in_sample(target)),
            _number(w.out_of_sample(target)),
            _number(w.in_sample(ANNUAL_RETURN), ".2f"),
            _number(w.out_of_sample(ANNUAL_RETURN), ".2f"),
            _number(w.efficiency_pct, ".1f"),
            _number(stats.get("deflated_sharpe_ratio_pct"), ".1f"),
            _number(stats.get("pbo_pct"), ".1f"),
        ]
        rows.append("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in cells) + "</tr>")
    windows_table = (
        '<table id="windows-table"><thead><tr>'
        + "".join(f"<th>{html.escape(h)}</th>" for h in head)
        + "</tr></thead><tbody>"
        + "\n".join(rows)
        + "</tbody></table>"
    )
    summary_html = ""
    efficiency = "n/a" if wf.efficiency_pct is None else f"{wf.efficiency_pct:.1f} %"
    if wf.stitched is not None:
        summary_rows = "".join(
            f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>"
            for _, label, text in wf.stitched.summary.rows()
        )
        in_sample = wf.in_sample_annual_return
        summary_html = (
            f'<p id="wf-efficiency">Walk-forward efficiency {html.escape(efficiency)}: out-of-sample annual return '
            f"{getattr(wf.stitched.summary, ANNUAL_RETURN):.2f} % over the mean in-sample annual return "
            f"{'n/a' if in_sample is None else f'{in_sample:.2f}'} % of the settings chosen.</p>"
            f'<h2>Out of sample, stitched</h2><table id="wf-summary">{summary_rows}</table>'
        )
    left = (
        f"<p>The last {wf.left_out_days} trading day(s) fill no test window and are left out.</p>"
        if wf.left_out_days
        else ""
    )
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(heading)}</title>
<style>
body {{ font-family: system-ui, sans-serif; margin: 1.5em 2em; color: #222; }}
table {{ border-collapse: collapse; font-size: 0.9em; margin-bottom: 1.5em; }}
th, td {{ border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: right; }}
th {{ background: #f2f2f2; }}
</style></head>
<body>
<h1>{html.escape(heading)}</h1>
<p>Each window's search ran on its training days only; the setting it found best was then traded on the test
days that follow, which the search never saw. Each test window starts flat; the balance carries on from one
window to the next.</p>
{left}
{charts}
<h2>Windows</h2>
{windows_table}
{summary_html}
</body></html>
"""
    path.write_text(page, encoding="utf-8")
    return path
