"""One trial of a sweep: a single backtest of one setting, run wherever a worker is.

A trial is exactly what ``wq-backtest`` with that setting runs: the same
run_backtest, the same data, the same BacktestConfig. It hands back plain
data (every summary figure, a digest of the trade list, the time it took and
where it ran), so that the driver can journal it; a strategy that raises makes
a failed trial with its error text, not a failed sweep.
"""

import dataclasses
import hashlib
import io
import os
import socket
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol, TypeVar

import numpy as np

from ..data.market_data import BarSeries, MarketData, TickSeries, first_index_at
from ..errors import exception_text
from ..results.record import run_backtest
from ..run.config import BacktestConfig
from ..run.strategy_loader import load_strategy_class
from .trial_records import Phase, TrialOutcome, TrialState

if TYPE_CHECKING:
    from ..results.record import BacktestResult

_Series = TypeVar("_Series", TickSeries, BarSeries)


class Plan(Protocol):
    """What the workers of a runner share: the strategy, and the options and data of each phase
    (a sweep's TrialPlan, or a walk-forward window's plan)."""

    @property
    def strategy(self) -> str: ...

    def config_for(self, phase: Phase) -> BacktestConfig: ...

    def data_for(self, phase: Phase, data: MarketData) -> MarketData: ...


@dataclass(frozen=True)
class TrialPlan:
    """What every trial of one sweep shares; small and picklable, sent to each worker once.

    ``split``: with --holdout, the first moment of the holdout part; the search
    runs on the ticks before it, the holdout runs from it with ``config.start``
    moved there (so load_bar still finds its history before).
    """

    strategy: str
    config: BacktestConfig
    split: datetime | None = None

    def config_for(self, phase: Phase) -> BacktestConfig:
        if phase is Phase.HOLDOUT:
            return dataclasses.replace(self.config, start=self.split)
        return self.config

    def data_for(self, phase: Phase, data: MarketData) -> MarketData:
        if phase is Phase.SEARCH and self.split is not None:
            return data_before(data, self.split)
        return data


@dataclass(frozen=True)
class Task:
    number: int
    key: str
    setting: dict  # the full setting: fixed and varied parameters
    phase: Phase = Phase.SEARCH


def _cut(series: _Series, end: int) -> _Series:
    """The series' first ``end`` rows: every array column sliced (views, no copies), the rest kept."""
    n = len(series)
    changes: dict[str, Any] = {}
    for field in dataclasses.fields(series):
        value = getattr(series, field.name)
        if isinstance(value, np.ndarray) and len(value) == n:
            changes[field.name] = value[:end]
    return dataclasses.replace(series, **changes)


def data_before(data: MarketData, moment: Any) -> MarketData:
    """The market data up to (not including) ``moment``."""
    ticks = _cut(data.ticks, first_index_at(data.ticks.times, moment))
    bars = None if data.bars is None else _cut(data.bars, first_index_at(data.bars.times, moment))
    return dataclasses.replace(data, ticks=ticks, bars=bars)


def trades_digest(result: "BacktestResult") -> str:
    """SHA-256 of the trades.csv a single run with this result writes (built in memory, no file)."""
    from ..output.result_files import write_trade_rows

    text = io.StringIO(newline="")
    write_trade_rows(result, text)
    return hashlib.sha256(text.getvalue().encode("utf-8")).hexdigest()


def _plain(value: Any) -> Any:
    """A summary figure as JSON-able data (numpy scalars made Python numbers)."""
    if isinstance(value, np.generic):
        return value.item()
    return value


def worker_name() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


def run_trial(
    plan: Plan,
    data: MarketData,
    task: Task,
    worker: str | None = None,
    keep: "Callable[[Task, BacktestResult, TrialOutcome], None] | None" = None,
) -> TrialOutcome:
    """Runs one task; returns its outcome. ``keep(task, result, outcome)``: told of a finished run
    before the outcome is handed back (its time is not the trial's duration)."""
    clock = time.perf_counter()
    # A worker that cannot import the strategy is a broken worker, not a failed trial: that error
    # goes to the driver and stops the sweep instead of being journaled as this setting's result.
    strategy_class = load_strategy_class(plan.strategy)
    figures: dict | None = None
    error: str | None = None
    digest: str | None = None
    daily: dict | None = None
    try:
        result = run_backtest(
            strategy_class, task.setting, plan.data_for(task.phase, data), plan.config_for(task.phase)
        )
        figures = {k: _plain(v) for k, v in dataclasses.asdict(result.summary).items()}
        # The run's warnings by code, as summary.json marks them ("" when there are none).
        figures["warnings"] = ";".join(result.warnings)
        digest = trades_digest(result)
        daily = {
            "dates": [str(d) for d in result.daily.date.tolist()],
            # as fractions (the daily table has them in percent): what the statistics are written for
            "returns": [float(r) / 100.0 for r in result.daily.return_pct.tolist()],
        }
        state = TrialState.DONE
    except Exception as exc:  # a strategy that raises (or a setting it cannot take) fails this trial only
        where = traceback.extract_tb(exc.__traceback__)[-1] if exc.__traceback__ else None
        text = f"{type(exc).__name__}: {exception_text(exc)}"  # the journal takes UTF-8 only
        if where is not None and type(exc).__name__ != "StrategyError":
            text += f" (at {Path(where.filename).name}:{where.lineno} in {where.name})"
        state, error, figures, digest, daily = TrialState.FAILED, " ".join(text.split("\n")), None, None, None
    outcome = TrialOutcome(
        number=task.number,
        key=task.key,
        phase=task.phase,
        state=state,
        figures=figures,
        error=error,
        trades_sha256=digest,
        duration=time.perf_counter() - clock,
        worker=worker or worker_name(),
        daily=daily,
    )
    if keep is not None and state is TrialState.DONE:
        keep(task, result, outcome)
    return outcome
