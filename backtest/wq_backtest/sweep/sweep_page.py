"""The sweep's report.html: what was searched and held fixed, the target over the varied
parameters with a colour scale that an outlier cannot wash out, how the target changes around
the best trial, the search history of a TPE search, and the best trials with links to their own
reports. The charting library is the shared file the trials' reports load too.
"""

import html
import json
import math
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from .records import TrialRecord
    from .space import Dimension

_ValueOf = Callable[["TrialRecord", str], "float | None"]  # a row's figure as a float, or None

CLIP_PERCENTILES = (5.0, 95.0)

# How each kind of figure reads: money with separators and two decimals, percents, counts.
_COUNTS = {"total_days", "profit_days", "loss_days", "round_trips", "winning_round_trips", "orders", "rejected_orders"}
_COUNTS |= {"total_trade_count", "quote_fills", "ticks", "history_bars", "max_drawdown_duration_days"}
_MONEY = {"total_net_pnl", "max_drawdown", "tick_max_drawdown", "end_balance", "start_balance", "expectancy"}
_MONEY |= {"best_trade", "worst_trade", "total_commission", "total_slippage", "total_turnover", "daily_net_pnl"}


def format_figure(name: str, value: object) -> str:
    """A figure as a trader reads it: 1,234.56 for money, 12.34 % for percents, 0.56 for ratios."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return str(value)
    if name in _COUNTS or (isinstance(value, int) and name not in _MONEY):
        return f"{value:,.0f}"
    if name == "win_rate_pct":
        return f"{value:.1f} %"
    if name.endswith("_pct"):
        return f"{value:,.2f} %"
    if name in _MONEY:
        return f"{value:,.2f}"
    if name.endswith("_minutes"):
        return f"{value:,.1f} min"
    return f"{value:,.2f}" if abs(value) >= 0.01 or value == 0 else f"{value:.3g}"


def clip_range(values: Iterable[float | None]) -> tuple[float, float] | None:
    """(low, high) of the colour scale: the 5th and 95th percentiles of the finite values, so that a
    few outliers do not wash out the rest (cells beyond take the end colours); None without values."""
    finite = np.array([v for v in values if v is not None and math.isfinite(v)], dtype=np.float64)
    if finite.size == 0:
        return None
    lo, hi = (float(np.percentile(finite, p)) for p in CLIP_PERCENTILES)
    if not hi > lo:
        lo, hi = float(finite.min()), float(finite.max())
    return lo, hi


def clip_note(values: Iterable[float | None], clip: tuple[float, float] | None) -> str:
    finite = [v for v in values if v is not None and math.isfinite(v)]
    if clip is None or not finite:
        return ""
    outside = sum(1 for v in finite if v < clip[0] or v > clip[1])
    return (
        f"colours clipped to the {CLIP_PERCENTILES[0]:g}th to {CLIP_PERCENTILES[1]:g}th percentile "
        f"({clip[0]:.4g} to {clip[1]:.4g}); {outside} of {len(finite)} trial(s) lie beyond and take the end colours"
    )


def _values_table(title: str, mapping: Mapping[Any, Any]) -> str:
    rows = "".join(
        f"<tr><th>{html.escape(str(k))}</th><td>{html.escape(_plain_text(v))}</td></tr>" for k, v in mapping.items()
    )
    return f'<table class="facts"><caption>{html.escape(title)}</caption><tbody>{rows}</tbody></table>'


def _plain_text(value: object) -> str:
    if value is None:
        return "none"
    if isinstance(value, float):
        return f"{value:,.0f}" if value.is_integer() and abs(value) >= 1e4 else f"{value:g}"
    if isinstance(value, (list, tuple)):
        return ", ".join(_plain_text(v) for v in value)
    return str(value)


def _stability(
    ranked: "Sequence[TrialRecord]", dims: "Sequence[Dimension]", target: str, value_of: _ValueOf
) -> dict | None:
    """For each varied parameter, the target along that parameter with every other one held at the
    best trial's value: how far the best stands on a ridge or a peak. None without a best trial."""
    best = next((r for r in ranked if value_of(r, target) is not None), None)
    if best is None:
        return None
    lines: list[dict] = []
    for d in dims:
        others = {o.name: best.setting.get(o.name) for o in dims if o.name != d.name}
        along: dict[str, float] = {}
        for row in ranked:
            v = value_of(row, target)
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
    return dict(lines=lines, best=value_of(best, target))


def _history(rows: "Iterable[TrialRecord]", target: str, value_of: _ValueOf) -> dict:
    """The target of each trial in the order they ran, and the best so far."""
    ordered = sorted(rows, key=lambda r: r.number)
    ys = [value_of(r, target) for r in ordered]
    best: float | None
    running: list[float | None]
    best, running = None, []
    for v in ys:
        if v is not None and (best is None or v > best):
            best = v
        running.append(best)
    return dict(x=[r.number + 1 for r in ordered], y=ys, best=running)


_STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em 2em; color: #222; max-width: 1500px; }
h2 { font-size: 1.1em; margin: 1.6em 0 0.4em; border-bottom: 1px solid #ddd; padding-bottom: 3px; }
table { border-collapse: collapse; font-size: 0.9em; font-variant-numeric: tabular-nums; }
table.top th, table.top td { border: 1px solid #ddd; padding: 0.25em 0.6em; text-align: right; }
table.top th { background: #f2f2f2; position: sticky; top: 0; }
table.top td.status { text-align: left; }
table.facts { display: inline-table; vertical-align: top; margin: 0 2.5em 0.8em 0; }
table.facts caption { text-align: left; font-weight: 600; padding-bottom: 3px; }
table.facts th { text-align: left; font-weight: normal; color: #555; padding: 1px 1.2em 1px 0; }
table.facts td { text-align: right; padding: 1px 0; }
.wide { overflow-x: auto; }
p.note { color: #555; font-size: 0.88em; }
"""

_SCRIPT = """
(function () {
  var S = JSON.parse(document.getElementById('sweep-data').textContent);
  var config = {responsive: true, displaylogo: false};
  var base = {template: 'plotly_white', margin: {l: 80, r: 30, t: 50, b: 70}};
  function merge(a, b) { var o = {}; [a, b].forEach(function (x) { Object.keys(x).forEach(function (k) { o[k] = x[k]; }); }); return o; }
  if (S.surface.two) {
    var z = S.surface.z, many = S.surface.x.length * S.surface.y.length > 600;
    Plotly.newPlot('chart', [{type: 'heatmap', x: S.surface.x, y: S.surface.y, z: z, colorscale: 'Viridis',
      zmin: S.clip ? S.clip[0] : null, zmax: S.clip ? S.clip[1] : null, zauto: !S.clip,
      texttemplate: many ? '' : '%{z:.3g}', textfont: {size: 11},
      colorbar: {title: {text: S.target}},
      hovertemplate: S.xname + '=%{x}<br>' + S.yname + '=%{y}<br>' + S.target + '=%{z:.4g}<extra></extra>'}],
      merge(base, {title: {text: S.title}, height: Math.max(420, Math.min(900, 120 + 28 * S.surface.y.length)),
        xaxis: {title: {text: S.xname}, type: 'category'}, yaxis: {title: {text: S.yname}, type: 'category'}}), config);
  } else {
    Plotly.newPlot('chart', [{type: 'scatter', mode: 'lines+markers+text', x: S.surface.x, y: S.surface.z[0],
      text: S.surface.z[0].map(function (v) { return v === null ? '' : v.toPrecision(3); }), textposition: 'top center',
      hovertemplate: S.xname + '=%{x}<br>' + S.target + '=%{y:.4g}<extra></extra>'}],
      merge(base, {title: {text: S.title}, height: 440, xaxis: {title: {text: S.xname}, type: 'category'}, yaxis: {title: {text: S.target}}}), config);
  }
  if (S.stability) {
    var n = S.stability.lines.length, traces = [], layout = merge(base, {height: 340, showlegend: false, grid: {rows: 1, columns: n, pattern: 'independent'},
      title: {text: 'Around the best trial: ' + S.target + ' along each parameter, the others held at the best'}, annotations: []});
    S.stability.lines.forEach(function (l, i) {
      var ax = i ? String(i + 1) : '';
      traces.push({type: 'scatter', mode: 'lines+markers', x: l.x, y: l.y, xaxis: 'x' + ax, yaxis: 'y' + ax, name: l.name,
        marker: {size: l.x.map(function (x) { return x === l.best ? 13 : 7; }), color: l.x.map(function (x) { return x === l.best ? '#d7191c' : '#2b83ba'; })},
        hovertemplate: l.name + '=%{x}<br>' + S.target + '=%{y:.4g}<br>' + (l.held || '') + '<extra></extra>'});
      layout['xaxis' + ax] = {title: {text: l.name + (l.held ? ' (' + l.held + ')' : '')}, type: 'category'};
      layout['yaxis' + ax] = {title: {text: i ? '' : S.target}};
    });
    Plotly.newPlot('stability', traces, layout, config);
  }
  if (S.history) {
    Plotly.newPlot('history', [
      {type: 'scatter', mode: 'markers', x: S.history.x, y: S.history.y, name: 'trial', marker: {color: '#2b83ba', size: 6},
        hovertemplate: 'trial %{x}<br>' + S.target + '=%{y:.4g}<extra></extra>'},
      {type: 'scatter', mode: 'lines', x: S.history.x, y: S.history.best, name: 'best so far', line: {color: '#d7191c', shape: 'hv'}}],
      merge(base, {height: 360, title: {text: 'Search history: ' + S.target + ' of each trial in the order proposed'},
        xaxis: {title: {text: 'trial'}}, yaxis: {title: {text: S.target}}}), config);
  }
  if (S.holdout) {
    var h = S.holdout, bars = [];
    h.figures.forEach(function (f, i) {
      var ax = i ? String(i + 1) : '';
      bars.push({type: 'bar', x: h.labels, y: h.inside[i], name: 'in-sample', marker: {color: '#1f77b4'}, xaxis: 'x' + ax, yaxis: 'y' + ax, showlegend: i === 0, legendgroup: 'in'});
      bars.push({type: 'bar', x: h.labels, y: h.held[i], name: 'holdout', marker: {color: '#ff7f0e'}, xaxis: 'x' + ax, yaxis: 'y' + ax, showlegend: i === 0, legendgroup: 'out'});
    });
    var hl = merge(base, {height: 460, barmode: 'group', grid: {rows: 1, columns: h.figures.length, pattern: 'independent'},
      title: {text: 'The best trials on the held-out part of the test period'}, margin: {l: 70, r: 30, t: 80, b: 120},
      annotations: h.figures.map(function (f, i) { return {text: f, xref: (i ? 'x' + (i + 1) : 'x') + ' domain', yref: 'paper', x: 0.5, y: 1.0, yanchor: 'bottom', showarrow: false}; })});
    Plotly.newPlot('holdout', bars, hl, config);
  }
})();
"""


def write_sweep_report(
    path: str | os.PathLike[str],
    ranked: "Sequence[TrialRecord]",
    dims: "Sequence[Dimension]",
    target: str,
    holdout: "Mapping[str, TrialRecord] | None",
    heading: str,
    *,
    surface: tuple[Sequence[Any], Sequence[Any], Any],
    value_of: _ValueOf,
    top: int,
    notes: Iterable[str] = (),
    facts: Iterable[tuple[str, Mapping[Any, Any]]] = (),
    history: bool = False,
    links: Mapping[int, str | os.PathLike[str]] | None = None,
    library: str | os.PathLike[str],
    extra_html: str = "",
) -> Path:
    """Writes the page. ``surface``: (x values, y values, z rows); ``value_of(row, figure)``: a row's
    figure as a float or None; ``top``: how many trials the table lists; ``facts``: [(title, mapping)]
    shown as tables (the fixed setting, the run options); ``links``: trial number -> path of its
    report; ``library``: the charting library's file, loaded by a relative path; ``extra_html``: a
    section of its own put before the table (the overfitting statistics)."""
    path = Path(path)
    xs, ys, z = surface
    values = [v for row in z for v in row]
    clip = clip_range(values) if len(dims) > 1 else None
    over = f" (best over {', '.join(d.name for d in dims[2:])})" if len(dims) > 2 else ""
    data = dict(
        target=target,
        title=f"{target} by {', '.join(d.name for d in dims[:2])}{over}",
        xname=dims[0].name,
        yname=dims[1].name if len(dims) > 1 else "",
        surface=dict(two=len(dims) > 1, x=[str(x) for x in xs], y=[str(y) for y in ys], z=z),
        clip=list(clip) if clip else None,
        stability=_stability(ranked, dims, target, value_of) if len(dims) > 1 else None,
        history=_history(ranked, target, value_of) if history else None,
        holdout=None,
    )
    if holdout:
        figures = [target] + (["total_net_pnl"] if target != "total_net_pnl" else [])
        rows = [r for r in ranked if r.key in holdout][:10]
        data["holdout"] = dict(
            figures=figures,
            labels=[", ".join(f"{d.name}={r.setting.get(d.name)}" for d in dims) for r in rows],
            inside=[[value_of(r, f) for r in rows] for f in figures],
            held=[[value_of(holdout[r.key], f) for r in rows] for f in figures],
        )
    shown = ["total_net_pnl", "max_drawdown", "sharpe_ratio", "total_trade_count", "round_trips", "win_rate_pct"]
    shown = [target] + [name for name in shown if name != target]
    head = ["#"] + [d.name for d in dims] + shown
    if holdout:
        head += [f"holdout_{name}" for name in shown]  # as results.csv names them
    head += ["report", "status"]
    lines = []
    for place, row in enumerate(ranked[:top], 1):
        row_figures = row.figures or {}
        cells = [html.escape(str(place))] + [html.escape(_plain_text(row.setting.get(d.name))) for d in dims]
        cells += [html.escape(format_figure(n, row_figures.get(n))) if row_figures else "" for n in shown]
        if holdout:
            h = holdout.get(row.key)
            hfig = (h.figures or {}) if h and h.done else {}
            cells += [html.escape(format_figure(n, hfig.get(n))) if hfig else "" for n in shown]
        link = (links or {}).get(row.number)
        if link is not None:
            href = os.path.relpath(link, path.parent).replace(os.sep, "/")
            cells.append(f'<a class="trial" href="{html.escape(href)}">trial {row.number + 1}</a>')
        else:
            cells.append("")
        status = row.state.value if row.done else f"{row.state.value}: {row.error}"
        lines.append(
            "<tr>" + "".join(f"<td>{c}</td>" for c in cells) + f'<td class="status">{html.escape(status)}</td></tr>'
        )
    table_html = (
        '<div class="wide"><table class="top"><thead><tr>'
        + "".join(f"<th>{html.escape(h)}</th>" for h in head)
        + "</tr></thead><tbody>"
        + "\n".join(lines)
        + "</tbody></table></div>"
    )
    facts_html = "".join(_values_table(title, mapping) for title, mapping in facts)
    note_html = "".join(f'<p class="note">{html.escape(n)}</p>' for n in notes)
    clip_html = f'<p class="note" id="clip">{html.escape(clip_note(values, clip))}</p>' if clip else ""
    source = os.path.relpath(library, path.parent).replace(os.sep, "/")
    sections = [f'<div id="chart"></div>{clip_html}']
    if data["stability"]:
        sections.append('<h2>Parameter stability</h2><div id="stability"></div>')
    if data["history"]:
        sections.append('<h2>Search history</h2><div id="history"></div>')
    if data["holdout"]:
        sections.append('<h2>Holdout</h2><div id="holdout"></div>')
    data_json = json.dumps(data, allow_nan=False).replace("</", "<\\/")  # "</" would end the script element
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(heading)}</title>
<style>{_STYLE}</style>
<script src="{html.escape(source)}"></script>
</head>
<body>
<h1>{html.escape(heading)}</h1>
<div class="facts">{facts_html}</div>
{note_html}
{"".join(sections)}
{extra_html}
<h2>Top trials by {html.escape(target)}</h2>
{table_html}
<script type="application/json" id="sweep-data">{data_json}</script>
<script>{_SCRIPT}</script>
</body></html>
"""
    path.write_text(page, encoding="utf-8")
    return path
