"""A grid sweep from Python: run_sweep(...) returns its trials as a pandas DataFrame.

The same trials as ``wq-backtest sweep`` (run_trial, one run_backtest per
setting, the same figures and trade-list digests), without the journal and
the output folder: for a notebook, where the table and the heatmap are what
one looks at.

    from wq_backtest import load_market_data, run_sweep
    sweep = run_sweep("wq_minute_ib:WQibMinute", load_market_data("ticks.csv"), {"WQ1": range(3, 7), "WQ2": [8, 12]})
    sweep.results.head()      # best first
    sweep.best_setting        # fixed and varied parameters of the best trial
    sweep.plot()              # the target over the first two varied parameters
"""

from __future__ import annotations

import html
import json
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ..data.market_data import MarketData
from ..errors import SettingError
from ..run.config import BacktestConfig
from ..run.settings import typed_value
from ..run.strategy_loader import load_strategy_class
from . import outputs
from .records import Phase, TrialOutcome, TrialRecord
from .search import grid_settings
from .space import Dimension, trial_key, typed_dimension
from .trial import Task, TrialPlan, run_trial

DEFAULT_TARGET = "sharpe_ratio"


def _strategy_spec(strategy: str | type) -> str:
    if isinstance(strategy, str):
        return strategy
    return f"{strategy.__module__}:{strategy.__qualname__}"


def _dimensions(vary: dict, strategy_class: type, fixed: dict) -> list[Dimension]:
    if not vary:
        raise SettingError("run_sweep: vary names no parameter; give {name: values, ...}")
    known = list(getattr(strategy_class, "parameters", []))
    dims = []
    for name, values in vary.items():
        if name not in known:
            raise SettingError(
                f"vary {name}: {strategy_class.__name__} has no parameter {name!r} (its parameters: {', '.join(known)})"
            )
        if name in fixed:
            raise SettingError(f"vary {name}: the parameter is also in the fixed setting")
        values = tuple(values) if not isinstance(values, (str, bytes)) else (values,)
        if not values:
            raise SettingError(f"vary {name}: no values")
        dims.append(typed_dimension(Dimension(name, values), strategy_class))
    return dims


@dataclass(frozen=True)
class SweepResult:
    """The trials of one sweep. ``results``: one row per trial, best first (the columns of
    results.csv); ``target``: the figure they are ranked by; ``best_setting``: the full setting of
    the best trial (None when no trial has a target value)."""

    results: Any  # pandas.DataFrame
    target: str
    best_setting: dict | None
    varied: tuple  # names of the varied parameters
    _ranked: list
    _dims: list

    @property
    def failed(self) -> int:
        return int((self.results["status"] != "ok").sum())

    def plot(self) -> Any:
        """The target over the first two varied parameters as a plotly heatmap (a line for one), each
        cell the best over any further varied parameters, as in heatmap.png."""
        return target_figure(self._ranked, self._dims, self.target)

    def __repr__(self) -> str:
        best = "none" if self.best_setting is None else json.dumps(self.best_setting, ensure_ascii=False)
        value = self.results[self.target].iloc[0] if len(self.results) and self.best_setting is not None else None
        shown = "" if value is None else f" {self.target}={value:.4g}"
        return (
            f"<SweepResult {len(self.results)} trials over {', '.join(self.varied)}, {self.failed} failed; "
            f"best{shown}: {best}>"
        )

    def _repr_html_(self) -> str:
        columns = list(self.varied) + [self.target, "total_net_pnl", "round_trips", "status"]
        columns = list(dict.fromkeys(c for c in columns if c in self.results.columns))
        return (
            f"<div class='wq-backtest-sweep'><p><b>{html.escape(repr(self))}</b></p>"
            f"{self.results[columns].head(10).to_html()}</div>"
        )


def target_figure(ranked: Sequence[TrialRecord], dims: Sequence[Dimension], target: str) -> Any:
    """A plotly Figure of the target over the first two varied parameters (a line for one)."""
    import plotly.graph_objects as go

    xs, ys, z = outputs.surface(ranked, dims, target)
    labels_x = [str(x) for x in xs]
    if len(dims) == 1:
        fig = go.Figure(go.Scatter(x=labels_x, y=z[0], mode="lines+markers", name=target))
        fig.update_layout(xaxis_title=dims[0].name, yaxis_title=target)
    else:
        fig = go.Figure(
            go.Heatmap(x=labels_x, y=[str(y) for y in ys], z=z, colorscale="Viridis", colorbar=dict(title=target))
        )
        fig.update_layout(
            xaxis_title=dims[0].name, yaxis_title=dims[1].name, xaxis_type="category", yaxis_type="category"
        )
    over = f" (best over {', '.join(d.name for d in dims[2:])})" if len(dims) > 2 else ""
    fig.update_layout(title=f"{target}{over}", template="plotly_white")
    return fig


def run_sweep(
    strategy: str | type,
    data: MarketData,
    vary: dict,
    fixed: dict | None = None,
    config: BacktestConfig | None = None,
    target: str = DEFAULT_TARGET,
    workers: int = 1,
) -> SweepResult:
    """Backtests every combination of the ``vary`` values ({name: values}) with the ``fixed`` setting.

    ``strategy`` is a strategy class or "module:Class"; values are read as the
    type each parameter is declared with, before anything runs. A trial whose
    strategy raises is a failed row; the others still run. ``workers`` above 1
    runs the trials in that many local processes.
    """
    import pandas as pd

    from .command import summary_figures

    numeric, _ = summary_figures()
    if target not in numeric:
        raise SettingError(f"target {target}: not a numeric summary figure (figures: {', '.join(numeric)})")
    config = config or BacktestConfig()
    spec = _strategy_spec(strategy)
    strategy_class = load_strategy_class(spec)
    fixed = build_setting_from(strategy_class, dict(fixed or {}))
    dims = _dimensions(vary, strategy_class, fixed)
    plan = TrialPlan(spec, config)
    tasks = []
    for number, varied in enumerate(grid_settings(dims)):
        setting = {**fixed, **varied}
        tasks.append(Task(number, trial_key(setting), setting, Phase.SEARCH))
    varied_of = {t.key: {d.name: t.setting[d.name] for d in dims} for t in tasks}
    rows = []

    def done(outcome: TrialOutcome) -> None:
        rows.append(TrialRecord.of(outcome, varied_of[outcome.key]))

    if workers <= 1:
        for task in tasks:
            done(run_trial(plan, data, task, worker="this process"))
    else:
        from ..data.loader import load_market_data
        from .runners import LocalRunner

        runner = LocalRunner(plan, data, data.source, workers, load_market_data)
        try:
            runner.run(tasks, done)
        finally:
            runner.close()
    ranked = outputs.rank(rows, target)
    columns, values = outputs.table(ranked, dims, None)
    frame = pd.DataFrame(values, columns=columns)
    best = next((r for r in ranked if outputs.target_value(r, target) is not None), None)
    return SweepResult(
        results=frame,
        target=target,
        best_setting=None if best is None else {**fixed, **best.setting},
        varied=tuple(d.name for d in dims),
        _ranked=ranked,
        _dims=dims,
    )


def build_setting_from(strategy_class: type, setting: dict) -> dict:
    """A fixed setting given as Python values, checked against the class's parameters and types."""
    known = list(getattr(strategy_class, "parameters", []))
    unknown = [name for name in setting if name not in known]
    if unknown:
        raise SettingError(
            f"{strategy_class.__name__} has no parameter {', '.join(map(repr, unknown))} (its parameters: {', '.join(known)})"
        )
    return {name: typed_value(strategy_class, name, value, from_text=False) for name, value in setting.items()}
