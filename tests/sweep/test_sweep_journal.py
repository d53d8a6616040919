"""The journal hands back typed trial records, and keeps the SQLite columns a journal always had."""

import sqlite3

import pytest
from wq_backtest.sweep.journal import Journal
from wq_backtest.sweep.trial_records import Phase, TrialOutcome, TrialRecord, TrialState

DONE = TrialOutcome(
    number=0,
    key='{"WQ1":3}',
    phase=Phase.SEARCH,
    state=TrialState.DONE,
    figures={"sharpe_ratio": 1.5, "total_net_pnl": -2.0, "sortino_ratio": None},
    error=None,
    trades_sha256="ab" * 32,
    duration=0.25,
    worker="host:1",
)
FAILED = TrialOutcome(
    number=1,
    key='{"WQ1":4}',
    phase=Phase.SEARCH,
    state=TrialState.FAILED,
    figures=None,
    error="ZeroDivisionError: boom",
    trades_sha256=None,
    duration=0.5,
    worker="host:2",
)
HELD = TrialOutcome(**{**DONE.__dict__, "phase": Phase.HOLDOUT, "figures": {"sharpe_ratio": 0.5}, "duration": 0.125})


@pytest.fixture
def journal(tmp_path):
    with Journal(tmp_path / "journal.sqlite") as journal:
        journal.plan([{"WQ1": 3}, {"WQ1": 4}])
        yield journal


def test_outcomes_come_back_as_records_of_their_phase_after_a_reopen(journal, tmp_path):
    assert [journal.record(o, {"WQ1": n}) for o, n in ((DONE, 3), (FAILED, 4), (HELD, 3))] == [True, True, True]
    journal.close()
    with Journal(tmp_path / "journal.sqlite") as again:
        search = again.results(Phase.SEARCH)
        held = again.results(Phase.HOLDOUT)
        assert again.done_keys(Phase.SEARCH) == {DONE.key, FAILED.key}
        assert again.done_keys(Phase.HOLDOUT) == {DONE.key}
    assert search == {
        DONE.key: TrialRecord(0, DONE.key, {"WQ1": 3}, TrialState.DONE, DONE.figures, None, 0.25, "host:1", "ab" * 32),
        FAILED.key: TrialRecord(1, FAILED.key, {"WQ1": 4}, TrialState.FAILED, None, FAILED.error, 0.5, "host:2", None),
    }
    assert [r.done for r in search.values()] == [True, False]
    assert list(held) == [DONE.key] and held[DONE.key].figures == {"sharpe_ratio": 0.5}


def test_a_trial_is_stored_once_per_phase(journal):
    assert journal.record(DONE, {"WQ1": 3}) is True
    assert journal.record(TrialOutcome(**{**DONE.__dict__, "duration": 9.0}), {"WQ1": 3}) is False
    assert journal.results(Phase.SEARCH)[DONE.key].duration == 0.25


def test_the_sqlite_columns_hold_the_texts_they_always_held(journal, tmp_path):
    for outcome in (DONE, FAILED, HELD):
        journal.record(outcome, {"WQ1": 3})
    db = sqlite3.connect(tmp_path / "journal.sqlite")
    try:
        rows = db.execute("SELECT number, phase, status, error FROM results ORDER BY id").fetchall()
        columns = [c[1] for c in db.execute("PRAGMA table_info(results)")]
    finally:
        db.close()
    assert rows == [
        (0, "search", "ok", None),
        (1, "search", "failed", "ZeroDivisionError: boom"),
        (0, "holdout", "ok", None),
    ]
    assert columns == [
        "id",
        "number",
        "key",
        "phase",
        "setting",
        "status",
        "figures",
        "error",
        "duration",
        "worker",
        "trades_sha256",
        "finished_at",
    ]
