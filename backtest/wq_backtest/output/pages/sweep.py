"""A sweep's report.html: what was searched and held fixed, the target over the varied
parameters with a colour scale that an outlier cannot wash out, how the target changes around
the best trial, the search history of a TPE search, the held-out part of the test period, the
Pareto front of several targets, the overfitting statistics, and the best trials with links to
their own reports. The charting library is the shared file the trials' reports load too. The
sweep stage hands over plain data (its figures, the trials' rows); sweep.js, pareto.js and
splits.js draw the charts in the page, so that writing it takes no charting library here.
"""

import html
import math
import os
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .library import json_script, library_tag, script, style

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


@dataclass(frozen=True)
class TrialRow:
    """One trial in the page's table of the best: its number (from 0), the varied parameters' values
    in the page's order, its figures (None when it has none), its holdout figures (None without),
    the path of its own report (None without) and its status."""

    number: int
    setting: Sequence[Any]
    figures: Mapping[str, Any] | None
    holdout: Mapping[str, Any] | None
    report: str | os.PathLike[str] | None
    status: str


SHOWN = ("total_net_pnl", "max_drawdown", "sharpe_ratio", "total_trade_count", "round_trips", "win_rate_pct")


def _top_table(path: Path, names: Sequence[str], target: str, rows: Sequence[TrialRow], holdout: bool) -> str:
    shown = [target] + [name for name in SHOWN if name != target]
    head = ["#", *names, *shown]
    if holdout:
        head += [f"holdout_{name}" for name in shown]  # as results.csv names them
    head += ["report", "status"]
    lines = []
    for place, row in enumerate(rows, 1):
        figures = row.figures or {}
        cells = [html.escape(str(place))] + [html.escape(_plain_text(v)) for v in row.setting]
        cells += [html.escape(format_figure(n, figures.get(n))) if figures else "" for n in shown]
        if holdout:
            held = row.holdout or {}
            cells += [html.escape(format_figure(n, held.get(n))) if held else "" for n in shown]
        if row.report is not None:
            href = os.path.relpath(row.report, path.parent).replace(os.sep, "/")
            cells.append(f'<a class="trial" href="{html.escape(href)}">trial {row.number + 1}</a>')
        else:
            cells.append("")
        lines.append(
            "<tr>" + "".join(f"<td>{c}</td>" for c in cells) + f'<td class="status">{html.escape(row.status)}</td></tr>'
        )
    return (
        '<div class="wide"><table class="top grid"><thead><tr>'
        + "".join(f"<th>{html.escape(h)}</th>" for h in head)
        + "</tr></thead><tbody>"
        + "\n".join(lines)
        + "</tbody></table></div>"
    )


def write_sweep_page(
    path: str | os.PathLike[str],
    heading: str,
    *,
    target: str,
    names: Sequence[str],
    surface: tuple[Sequence[Any], Sequence[Any], Any],
    stability: Mapping[str, Any] | None,
    history: Mapping[str, Any] | None,
    holdout: Mapping[str, Any] | None,
    rows: Sequence[TrialRow],
    library: str | os.PathLike[str],
    notes: Iterable[str] = (),
    facts: Iterable[tuple[str, Mapping[Any, Any]]] = (),
    sections: Iterable[str] = (),
) -> Path:
    """Writes the page. ``names``: the varied parameters; ``surface``: (x values, y values, z rows)
    of the target over the first two; ``stability``: the target along each parameter around the best
    trial; ``history``: the target of each trial in the order proposed; ``holdout``: the best trials'
    figures in and out of the held-out part; ``rows``: the table's trials, best first (their holdout
    figures shown when ``holdout``); ``library``: the charting library's file, loaded by a relative
    path; ``facts``: [(title, mapping)] shown as tables (the fixed setting, the run options);
    ``sections``: sections of their own put before the table (pareto_section, overfitting_section)."""
    path = Path(path)
    xs, ys, z = surface
    values = [v for row in z for v in row]
    clip = clip_range(values) if len(names) > 1 else None
    over = f" (best over {', '.join(names[2:])})" if len(names) > 2 else ""
    data = dict(
        target=target,
        title=f"{target} by {', '.join(names[:2])}{over}",
        xname=names[0],
        yname=names[1] if len(names) > 1 else "",
        surface=dict(two=len(names) > 1, x=[str(x) for x in xs], y=[str(y) for y in ys], z=z),
        clip=list(clip) if clip else None,
        stability=stability if len(names) > 1 else None,
        history=history,
        holdout=holdout or None,
    )
    facts_html = "".join(_values_table(title, mapping) for title, mapping in facts)
    note_html = "".join(f'<p class="note">{html.escape(n)}</p>' for n in notes)
    clip_html = f'<p class="note" id="clip">{html.escape(clip_note(values, clip))}</p>' if clip else ""
    charts = [f'<div id="chart"></div>{clip_html}']
    if data["stability"]:
        charts.append('<h2>Parameter stability</h2><div id="stability"></div>')
    if data["history"]:
        charts.append('<h2>Search history</h2><div id="history"></div>')
    if data["holdout"]:
        charts.append('<h2>Holdout</h2><div id="holdout"></div>')
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(heading)}</title>
{style("sweep.css")}
{library_tag(library, path)}
</head>
<body>
<h1>{html.escape(heading)}</h1>
<div class="facts">{facts_html}</div>
{note_html}
{"".join(charts)}
{"".join(sections)}
<h2>Top trials by {html.escape(target)}</h2>
{_top_table(path, names, target, rows, bool(holdout))}
{json_script("sweep-data", data)}
{script("sweep.js", "pareto.js", "splits.js")}
</body></html>
"""
    path.write_text(page, encoding="utf-8")
    return path


def _chart(name: str, data: Mapping[str, Any]) -> str:
    """A chart's element and its data (``name``-data), which the page's script draws once it loads."""
    return f'<div id="{name}"></div>\n{json_script(f"{name}-data", data)}'


def pareto_section(
    data: Mapping[str, Any], aims: Sequence[tuple[str, str]], names: Sequence[str], trials: Sequence[TrialRow]
) -> str:
    """The section of a search of several targets: its Pareto front's chart and its trials.
    ``data``: the chart's points (see pareto.js); ``aims``: (target, "maximised", "minimised" or "toward zero")
    of every target; ``names``: the parameters of the trials' settings; ``trials``: the front's
    trials, their figures holding the targets."""
    targets = [t for t, _ in aims]
    aimed = ", ".join(f"{html.escape(t)} ({aim})" for t, aim in aims)
    note = f" The chart shows the first two of the {len(targets)} targets." if len(targets) > 2 else ""
    cells = "".join(
        "<tr>"
        + f"<td>{r.number + 1}</td>"
        + "".join(f"<td>{html.escape(str(v))}</td>" for v in r.setting)
        + "".join(f"<td>{(r.figures or {})[t]:.4g}</td>" for t in targets)
        + "</tr>"
        for r in trials
    )
    head = "".join(f"<th>{html.escape(n)}</th>" for n in ["trial", *names, *targets])
    return (
        f'<h2>Pareto front</h2>\n<p id="pareto-note">{len(trials)} trial(s) that no other trial beats in every '
        f"target at once: {aimed}.{note}</p>\n"
        f'<div id="pareto-chart">{_chart("pareto", data)}</div>\n<table id="pareto-trials"><tr>{head}</tr>{cells}</table>'
    )


def overfitting_section(lines: Iterable[str], splits: Mapping[str, Any] | None) -> str:
    """The section of the overfitting statistics: the printout's ``lines`` and, with CSCV, the chart
    of its ``splits`` (see splits.js)."""
    items = "".join(f"<li>{html.escape(line)}</li>" for line in lines)
    chart = "" if splits is None else _chart("splits", splits)
    return f'<h2>Overfitting</h2>\n<ul id="overfitting">{items}</ul>\n<div id="overfitting-chart">{chart}</div>'
