"""report.html of a walk-forward analysis: the analysis turned into the page's plain data (its days,
figures and table rows) for the page writer (wq_backtest.output.pages.walkforward)."""

import math
import os
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING

from ..output.pages.walkforward import write_walkforward_page
from .walkforward import ANNUAL_RETURN

if TYPE_CHECKING:
    from ..sweep.space import Dimension
    from .walkforward import WalkForwardResult, WindowOutcome


def _setting_text(w: "WindowOutcome", dims: "Sequence[Dimension]") -> str:
    return "none" if w.setting is None else ", ".join(f"{d.name}={w.setting.get(d.name)}" for d in dims)


def _number(value: object, fmt: str = ".4g") -> str:
    return "" if value is None else format(value, fmt)


def _balance(wf: "WalkForwardResult", dims: "Sequence[Dimension]") -> dict | None:
    if wf.stitched is None:
        return None
    table = wf.stitched.daily
    return {
        "dates": [str(d) for d in table.date.tolist()],
        "balance": table.balance.tolist(),
        "bands": [
            {
                "x0": str(w.window.test_first),
                "x1": str(w.window.test_last),
                "text": f"{w.window.number + 1}: {_setting_text(w, dims)}",
            }
            for w in wf.windows
        ],
    }


def _finite(value: float | None) -> float | None:
    """A figure as JSON holds it: a NaN (no value) becomes null, a bar the chart leaves out."""
    return None if value is None or math.isnan(value) else value


def _windows(wf: "WalkForwardResult", target: str) -> dict:
    figures = [target] + ([ANNUAL_RETURN] if target != ANNUAL_RETURN else [])
    return {
        "labels": [f"window {w.window.number + 1}" for w in wf.windows],
        "figures": figures,
        "inside": [[_finite(w.in_sample(f)) for w in wf.windows] for f in figures],
        "outside": [[_finite(w.out_of_sample(f)) for w in wf.windows] for f in figures],
    }


def write_page(
    path: str | os.PathLike[str], wf: "WalkForwardResult", dims: "Sequence[Dimension]", target: str, heading: str
) -> Path:
    head = ["window", "training days", "test days", "trials", "setting", f"in-sample {target}"]
    head += [f"out-of-sample {target}", "in-sample annual return %", "out-of-sample annual return %"]
    head += ["efficiency %", "deflated Sharpe ratio %", "PBO %"]
    rows = []
    for w in wf.windows:
        stats = w.assessment.figures()
        rows.append(
            [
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
        )
    summary = None
    efficiency = ""
    if wf.stitched is not None:
        summary = [(label, text) for _, label, text in wf.stitched.summary.rows()]
        shown = "n/a" if wf.efficiency_pct is None else f"{wf.efficiency_pct:.1f} %"
        in_sample = wf.in_sample_annual_return
        efficiency = (
            f"Walk-forward efficiency {shown}: out-of-sample annual return "
            f"{getattr(wf.stitched.summary, ANNUAL_RETURN):.2f} % over the mean in-sample annual return "
            f"{'n/a' if in_sample is None else f'{in_sample:.2f}'} % of the settings chosen."
        )
    return write_walkforward_page(
        path,
        heading,
        balance=_balance(wf, dims),
        windows=_windows(wf, target),
        head=head,
        rows=rows,
        summary=summary,
        efficiency=efficiency,
        left_out_days=wf.left_out_days,
    )
