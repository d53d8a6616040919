"""The sweep's records: the phases a trial runs in, the states it ends in, and what it leaves.

A worker hands back a TrialOutcome; the journal stores it and hands back TrialRecords. The
journal's SQLite columns and results.csv hold the enums' values ("search", "ok", ...), so files
written before these types existed read back the same.
"""

from dataclasses import dataclass
from enum import Enum


class Phase(Enum):
    """Which part of the test period a trial ran on."""

    SEARCH = "search"  # the part the search ranks trials on (all of it without --holdout)
    HOLDOUT = "holdout"  # the held-out part, for the best trials of the search


class TrialState(Enum):
    """How a trial ended."""

    DONE = "ok"  # the backtest ran; its summary figures are kept
    FAILED = "failed"  # the strategy raised (or refused the setting); the error text is kept


@dataclass(frozen=True)
class TrialOutcome:
    """What one trial run hands back to the sweep, from whichever worker ran it."""

    number: int  # the trial's number in the journal's plan
    key: str  # the canonical text of its full setting
    phase: Phase
    state: TrialState
    figures: dict | None  # every summary figure, None when it failed
    error: str | None  # one line, when it failed
    trades_sha256: str | None  # digest of the trades.csv a single run would write
    duration: float  # seconds
    worker: str  # host:pid
    # The day-by-day returns ({"dates": [...], "returns": [...]}) of a finished trial, for the
    # sweep's overfitting statistics (which need every trial's days); None when it failed.
    daily: dict | None = None

    @property
    def done(self) -> bool:
        return self.state is TrialState.DONE


@dataclass(frozen=True)
class TrialRecord:
    """One journaled trial of one phase, with the varied setting it was planned with."""

    number: int
    key: str
    setting: dict  # the varied parameters
    state: TrialState
    figures: dict | None
    error: str | None
    duration: float
    worker: str
    trades_sha256: str | None

    @property
    def done(self) -> bool:
        return self.state is TrialState.DONE

    @classmethod
    def of(cls, outcome: TrialOutcome, setting: dict) -> "TrialRecord":
        """The record the journal would hand back for ``outcome``, planned with the varied ``setting``."""
        return cls(
            number=outcome.number,
            key=outcome.key,
            setting=setting,
            state=outcome.state,
            figures=outcome.figures,
            error=outcome.error,
            duration=outcome.duration,
            worker=outcome.worker,
            trades_sha256=outcome.trades_sha256,
        )
