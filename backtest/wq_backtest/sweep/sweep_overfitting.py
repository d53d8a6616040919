"""The overfitting statistics of a sweep: its trials' daily returns from the journal, assessed together.

The deflated Sharpe ratio is that of the sweep's best trial (by its target),
deflated for the number of trials with daily returns, the variance of their
Sharpe ratios and the best trial's skewness and kurtosis. PBO and the
performance-degradation slope come from CSCV over the same trials, with the
Sharpe ratio of the daily returns as the measure of performance whatever the
target. Sharpe ratios are shown annualised as the summary's are (per-day
ratio times sqrt(240)); the statistics themselves are computed per day.
"""

import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from ..results import overfitting as of
from ..results.statistics import TRADING_DAYS_PER_YEAR

if TYPE_CHECKING:
    from .trial_records import TrialRecord

ANNUAL = math.sqrt(TRADING_DAYS_PER_YEAR)


@dataclass(frozen=True)
class SweepOverfitting:
    trials: int  # trials assessed: finished, with daily returns over the same days
    days: int
    best_key: str | None
    deflated: of.DeflatedSharpe | None
    cscv: of.Overfitting | None
    notes: tuple = ()  # why a figure is missing, or what was left out

    def figures(self) -> dict:
        """Plain figures by name (percentages in percent, Sharpe ratios annualised), for JSON and the report."""
        d, c = self.deflated, self.cscv
        out: dict[str, Any] = {"trials": self.trials, "days": self.days}
        if d is not None:
            out.update(
                deflated_sharpe_ratio_pct=None if d.probability is None else d.probability * 100.0,
                best_sharpe_ratio=d.sharpe * ANNUAL,
                expected_max_sharpe_ratio=d.expected_max_sharpe * ANNUAL,
                sharpe_ratio_variance=d.sharpe_variance * TRADING_DAYS_PER_YEAR,
                skewness=d.skewness,
                kurtosis=d.kurtosis,
            )
        if c is not None:
            out.update(
                pbo_pct=c.pbo * 100.0,
                cscv_blocks=c.blocks,
                cscv_days_per_block=c.days_used // c.blocks,
                cscv_days_used=c.days_used,
                cscv_splits=c.splits,
                degradation_slope=c.slope,
                degradation_intercept=c.intercept,
                oos_loss_probability_pct=c.prob_oos_loss * 100.0,
            )
        out["notes"] = list(self.notes)
        return out

    def lines(self) -> list:
        """The printout: one line a statistic, each saying what it rests on."""
        d, c = self.deflated, self.cscv
        lines = []
        if d is not None:
            shown = "n/a" if d.probability is None else f"{d.probability * 100:.1f} %"
            lines.append(
                f"deflated Sharpe ratio {shown}: best Sharpe {d.sharpe * ANNUAL:.2f} of {d.n_trials} trial(s) over "
                f"{d.days} days, expected best by luck {d.expected_max_sharpe * ANNUAL:.2f} (Sharpe variance "
                f"{d.sharpe_variance * TRADING_DAYS_PER_YEAR:.3g}, skewness {d.skewness:.2f}, kurtosis {d.kurtosis:.2f})"
            )
        if c is not None:
            lines.append(
                f"probability of backtest overfitting {c.pbo * 100:.1f} %: CSCV, {c.blocks} blocks of "
                f"{c.days_used // c.blocks} days, {c.splits} splits"
                + (f" ({self.days - c.days_used} oldest day(s) left out)" if c.days_used < self.days else "")
            )
            slope = "n/a" if c.slope is None else f"{c.slope:.2f}"
            lines.append(
                f"performance degradation: slope {slope} (out-of-sample Sharpe on in-sample), "
                f"out-of-sample loss in {c.prob_oos_loss * 100:.1f} % of splits"
            )
        lines.extend(self.notes)
        return lines


def returns_matrix(
    ranked: "Iterable[TrialRecord]", daily: "Mapping[str, tuple[Any, Any]]"
) -> tuple[list[str], np.ndarray]:
    """(keys, T x N matrix) of the finished trials whose daily returns cover the same days as the first's.

    ``ranked``: journal rows, best first; ``daily``: key -> (dates, returns).
    Trials without returns, with other days, or with a return that is not a
    number (a balance at or below zero) are left out.
    """
    keys, columns, dates = [], [], None
    for row in ranked:
        if not row.done or row.key not in daily:
            continue
        row_dates, returns = daily[row.key]
        if dates is None:
            dates = row_dates
        values = np.asarray(returns, dtype=np.float64)
        if row_dates != dates or not np.all(np.isfinite(values)):
            continue
        keys.append(row.key)
        columns.append(values)
    if not columns:
        return [], np.empty((0, 0))
    return keys, np.column_stack(columns)


def assess(
    ranked: "Sequence[TrialRecord]", daily: "Mapping[str, tuple[Any, Any]]", best_key: str | None
) -> SweepOverfitting:
    """The statistics of a sweep's trials; ``best_key``: the key of the trial the sweep calls best."""
    keys, matrix = returns_matrix(ranked, daily)
    finished = sum(1 for r in ranked if r.done)
    notes = []
    if len(keys) < finished:
        notes.append(f"{finished - len(keys)} finished trial(s) without comparable daily returns left out")
    days = matrix.shape[0] if len(keys) else 0
    if best_key is None or best_key not in keys:
        notes.append("no best trial with daily returns: no deflated Sharpe ratio or PBO")
        return SweepOverfitting(len(keys), days, best_key, None, None, tuple(notes))
    if days < of.MIN_DAYS:
        notes.append(
            f"the deflated Sharpe ratio and PBO need {of.MIN_DAYS} trading days or more; "
            f"this sweep tested {days} (use a longer data set, e.g. the long default)"
        )
        return SweepOverfitting(len(keys), days, best_key, None, None, tuple(notes))
    deflated = of.deflated_sharpe_of(matrix, keys.index(best_key))
    cscv = None
    if len(keys) >= 2:
        cscv = of.cscv(matrix, annualise=ANNUAL)
    else:
        notes.append("PBO needs two trials or more")
    return SweepOverfitting(len(keys), days, best_key, deflated, cscv, tuple(notes))
