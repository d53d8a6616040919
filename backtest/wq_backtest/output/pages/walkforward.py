"""A walk-forward analysis's report.html: one page that opens offline, the charting library beside it.

The out-of-sample balance day by day with each test window shaded and named
by its setting; each window's in- and out-of-sample figures side by side;
the windows' table with their overfitting statistics; the stitched summary.
The research stage hands over plain data (days, figures, table rows);
walkforward.js draws the charts in the page.
"""

import html
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .library import json_script, library_tag, script, share_library, style


def write_walkforward_page(
    path: str | os.PathLike[str],
    heading: str,
    *,
    balance: Mapping[str, Any] | None,
    windows: Mapping[str, Any],
    head: Sequence[str],
    rows: Sequence[Sequence[str]],
    summary: Sequence[tuple[str, str]] | None = None,
    efficiency: str = "",
    left_out_days: int = 0,
    library: str | os.PathLike[str] | None = None,
) -> Path:
    """Writes the page. ``balance``: the stitched out-of-sample balance, {"dates", "balance",
    "bands": [{"x0", "x1", "text"}]} with a band for each test window (None when no window traded);
    ``windows``: {"labels", "figures", "inside", "outside"}, each figure's in- and out-of-sample value
    of every window; ``head`` and ``rows``: the windows' table as text; ``summary``: the stitched
    run's (label, text) rows and ``efficiency`` the sentence on the walk-forward efficiency, with
    a stitched run; ``library``: the charting library's file (default: a copy put beside the page)."""
    path = Path(path)
    library = Path(library) if library is not None else share_library(path.parent)
    charts = ('<div id="wf-balance"><div class="plot"></div></div>' if balance is not None else "") + (
        '<div id="wf-windows"><div class="plot"></div></div>'
    )
    windows_table = (
        '<table id="windows-table" class="grid"><thead><tr>'
        + "".join(f"<th>{html.escape(h)}</th>" for h in head)
        + "</tr></thead><tbody>"
        + "\n".join("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in row) + "</tr>" for row in rows)
        + "</tbody></table>"
    )
    summary_html = ""
    if summary is not None:
        summary_rows = "".join(
            f"<tr><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>" for label, text in summary
        )
        summary_html = (
            f'<p id="wf-efficiency">{html.escape(efficiency)}</p>'
            f'<h2>Out of sample, stitched</h2><table id="wf-summary" class="grid">{summary_rows}</table>'
        )
    left = (
        f"<p>The last {left_out_days} trading day(s) fill no test window and are left out.</p>" if left_out_days else ""
    )
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(heading)}</title>
{style("walkforward.css")}
{library_tag(library, path)}
</head>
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
{json_script("walkforward-data", {"balance": balance, "windows": windows})}
{script("walkforward.js")}
</body></html>
"""
    path.write_text(page, encoding="utf-8")
    return path
