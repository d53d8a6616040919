"""A sweep from Python: run_sweep(...) returns its trials as a pandas DataFrame.

The same sweep as ``wq-backtest sweep`` (the same SearchSpec, its checks, its
search and its statistics: any sampler, a holdout, constraints, several
targets), without the output folder: for a notebook, where the table, the
overfitting statistics and the heatmap are what one looks at.

    from wq_backtest import load_market_data, run_sweep
    sweep = run_sweep("wq_minute_ib:WQibMinute", load_market_data("ticks.csv"), {"WQ1": range(3, 7), "WQ2": [8, 12]})
    sweep.results.head()      # best first
    sweep.best_setting        # fixed and varied parameters of the best trial
    sweep.plot()              # the target over the first two varied parameters
"""

from __future__ import annotations

import dataclasses
import html
import io
import json
import os
import sys
import tempfile
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Any

from ..data.adapter import DataFormat
from ..data.market_data import MarketData
from ..errors import SettingError
from ..run.config import BacktestConfig
from . import ranking
from .proposals import DEFAULT_BATCH, DEFAULT_SEED
from .search_run import DEFAULT_TARGET
from .space import Dimension
from .spec import DEFAULT_MAX_TRIALS, DataSource, RunnerSpec, SearchSpec
from .sweep_overfitting import SweepOverfitting
from .trial_records import TrialRecord


def _strategy_spec(strategy: str | type) -> str:
    if isinstance(strategy, str):
        return strategy
    return f"{strategy.__module__}:{strategy.__qualname__}"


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
    targets: tuple = ()  # every figure searched for, ``target`` first
    overfitting: SweepOverfitting | None = None  # the command's overfitting.json, as figures()
    front: Any = None  # the rows of ``results`` on the Pareto front of several targets; None for one
    holdout_start: datetime | None = None  # the first moment of the holdout part (its figures: holdout_ columns)
    trials: int = 0

    @property
    def deflated_sharpe_ratio_pct(self) -> float | None:
        """The deflated Sharpe ratio of the best trial, in percent; None when it cannot be worked out."""
        return None if self.overfitting is None else self.overfitting.figures().get("deflated_sharpe_ratio_pct")

    @property
    def pbo_pct(self) -> float | None:
        """The probability of backtest overfitting of the whole sweep, in percent; None when it cannot be."""
        return None if self.overfitting is None else self.overfitting.figures().get("pbo_pct")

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

    xs, ys, z = ranking.surface(ranked, dims, target)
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
    data: MarketData | str | os.PathLike[str],
    vary: Mapping[str, Any] | Sequence[str],
    fixed: Mapping[str, Any] | None = None,
    config: BacktestConfig | None = None,
    target: str | Sequence[str] = DEFAULT_TARGET,
    workers: int | None = None,
    *,
    search: str = "grid",
    trials: int | None = None,
    seed: int = DEFAULT_SEED,
    batch: int = DEFAULT_BATCH,
    constraints: Sequence[str] = (),
    holdout: float | None = None,
    scheduler: str | None = None,
    journal: str | os.PathLike[str] | None = None,
    max_trials: int = DEFAULT_MAX_TRIALS,
    data_format: DataFormat | None = None,
) -> SweepResult:
    """Backtests the ``vary`` values ({name: values}) with the ``fixed`` setting, as wq-backtest sweep does.

    ``strategy`` is a strategy class or "module:Class"; ``data`` market data or
    a data file (read as ``data_format`` says); ``vary`` {name: values} or the
    command's NAME=SPEC texts (ranges and A~B for the samplers); values are read
    as the type each parameter is declared with, before anything runs. ``target``: the figure
    the trials are ranked by, or several (searched at once; the first ranks
    them, the others make the Pareto front). ``search``, ``trials``, ``seed``,
    ``batch``, ``constraints`` ('STAT>=NUMBER' texts), ``holdout`` (a fraction
    of the test period), ``workers`` (default: the cores), ``scheduler`` (a
    Dask cluster instead), ``max_trials`` are the command's options. The
    trials are journaled in ``journal`` when given (a second call resumes), in
    a temporary file else. A trial whose strategy raises is a failed row; the
    others still run. Refusals are the command's, as a SettingError of one line; the
    notes and warnings it prints (a short test period, a worker that died) go to sys.stderr.
    """
    import pandas as pd

    from .command import Sweep

    targets = (target,) if isinstance(target, str) else tuple(target)
    if not targets:
        raise SettingError("run_sweep: target names no figure")
    if isinstance(data, MarketData):
        source = DataSource(loaded=data)
    else:
        source = DataSource(path=Path(data), data_format=data_format or DataFormat())
    spec = SearchSpec(
        strategy=_strategy_spec(strategy),
        data=source,
        vary=dict(vary) if isinstance(vary, Mapping) else (vary,) if isinstance(vary, str) else tuple(vary),
        fixed=dict(fixed or {}),
        config=config or BacktestConfig(),
        targets=targets,
        constraints=tuple(constraints),
        search=search,
        trials=trials,
        seed=seed,
        batch=batch,
        holdout=holdout,
        reports=0,
        runner=RunnerSpec(workers=workers, scheduler=scheduler),
        max_trials=max_trials,
        out=None,
        progress=False,
    )
    with tempfile.TemporaryDirectory(prefix="wq-sweep-") as scratch:
        spec = dataclasses.replace(
            spec, journal=Path(journal) if journal is not None else Path(scratch) / "journal.sqlite"
        )
        sweep = Sweep(spec, io.StringIO(), sys.stderr)
        try:
            ranked, holdout_rows = sweep.run()
            found = sweep.conclude(ranked, holdout_rows)
        finally:
            sweep.close()
    frame = pd.DataFrame(found.values, columns=found.columns)
    return SweepResult(
        results=frame,
        target=sweep.spec.target,
        best_setting=None if found.best is None else sweep.full_setting(found.best.setting),
        varied=tuple(d.name for d in sweep.dims),
        _ranked=ranked,
        _dims=sweep.dims,
        targets=sweep.options.targets,
        overfitting=found.assessment,
        front=None if found.front is None else frame[frame["pareto_front"]].reset_index(drop=True),
        holdout_start=sweep.split,
        trials=len(ranked),
    )
