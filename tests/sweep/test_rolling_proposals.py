"""A sampler's trials start as soon as the results they are proposed from are in.

Trial k is proposed from the results of trials 0..k-B (B: --batch): a runner
that finishes trials in any order sees trial k handed to it the moment trial
k-B's result is in, B trials in flight until the budget runs out, and the
same settings proposed whatever the order (and after a resume). The trials
here are scored by a formula instead of a backtest, so that only the search
is under test; the runners finish them in the order each test picks.
"""

import random
import shutil
import sqlite3

import pytest
from wq_backtest.sweep.journal import Journal
from wq_backtest.sweep.proposals import StudyCache, propose
from wq_backtest.sweep.search_run import SearchOptions, run_search
from wq_backtest.sweep.space import Dimension, canonical
from wq_backtest.sweep.trial_records import Phase, TrialOutcome, TrialState

DIMS = (Dimension("WQ1", tuple(range(2, 15)), 1), Dimension("WQ2", tuple(range(4, 31, 2)), 2))  # 182 settings
TRIALS = 24
BATCH = 4


def score(setting):
    """A smooth hill with its top at WQ1=9, WQ2=20; WQ1=13 'fails' (a strategy that raises)."""
    return -((setting["WQ1"] - 9) ** 2) - ((setting["WQ2"] - 20) / 2) ** 2


def outcome(task):
    if task.setting["WQ1"] == 13:
        return TrialOutcome(task.number, task.key, task.phase, TrialState.FAILED, None, "boom", None, 0.0, "test")
    figures = {"sharpe_ratio": score(task.setting), "total_trade_count": task.setting["WQ2"]}
    return TrialOutcome(task.number, task.key, task.phase, TrialState.DONE, figures, None, "x", 0.0, "test")


class OrderedRunner:
    """Holds the tasks it is given and finishes one at a time, the one ``pick`` chooses; logs
    ("start", number) and ("end", number) as it goes."""

    def __init__(self, pick):
        self.pick = pick
        self.events = []

    def run(self, tasks, on_done):
        held = list(tasks)
        self.events += [("start", t.number) for t in tasks]
        while held:
            task = self.pick(held)
            held.remove(task)
            self.events.append(("end", task.number))
            more = list(on_done(outcome(task)) or ())
            self.events += [("start", t.number) for t in more]
            held += more


def oldest(held):
    return min(held, key=lambda t: t.number)


def newest(held):
    return max(held, key=lambda t: t.number)


def shuffled(seed):
    rng = random.Random(seed)
    return lambda held: rng.choice(sorted(held, key=lambda t: t.number))


def search(tmp_path, name, method, pick, trials=TRIALS, **options):
    options = SearchOptions(DIMS, {}, method, trials, "sharpe_ratio", batch=BATCH, **options)
    runner = OrderedRunner(pick)
    with Journal(tmp_path / f"{name}.sqlite") as journal:
        result = run_search(options, journal, runner)
        planned = [canonical(v) for _, v in journal.planned()]
    return planned, result, runner.events


def in_flight(events):
    """How many trials were started and not finished after each start or end."""
    running, counts = set(), []
    for what, number in events:
        (running.add if what == "start" else running.discard)(number)
        counts.append(len(running))
    return counts


@pytest.mark.parametrize("method", ["tpe", "random", "nsga2"])
def test_b_trials_stay_in_flight_and_trial_k_starts_when_trial_k_minus_b_ends(tmp_path, method):
    planned, result, events = search(tmp_path, method, method, oldest)
    assert len(planned) == len(set(planned)) == TRIALS
    starts = [n for what, n in events if what == "start"]
    assert starts == list(range(TRIALS))
    if method == "random":  # it reads no results: every trial is ready at once
        assert events[:TRIALS] == [("start", n) for n in range(TRIALS)]
        return
    # Finishing the oldest first: each end hands over exactly the next trial.
    assert events[:BATCH] == [("start", n) for n in range(BATCH)]
    for k in range(BATCH, TRIALS):
        at = events.index(("start", k))
        assert events[at - 1] == ("end", k - BATCH)
    # Until the last trial has started, no more than a moment between an end and the next start
    # with fewer than B in flight.
    counts = in_flight(events)[BATCH - 1 : events.index(("start", TRIALS - 1)) + 1]
    assert max(counts) == BATCH and min(counts) == BATCH - 1


def test_a_slow_trial_holds_back_only_the_trial_b_after_it(tmp_path):
    """Trial 0 finishing last: trials 1..B-1 finish meanwhile, but trial B waits for trial 0."""
    events = search(tmp_path, "slow", "tpe", newest)[2]
    assert events[: BATCH + BATCH - 1] == [("start", n) for n in range(BATCH)] + [
        ("end", n) for n in range(BATCH - 1, 0, -1)
    ]
    assert events[2 * BATCH - 1 : 2 * BATCH + 1] == [("end", 0), ("start", BATCH)]


def test_cmaes_proposes_a_generation_when_every_planned_trial_has_finished(tmp_path):
    planned, _, events = search(tmp_path, "cma", "cmaes", oldest)
    assert len(planned) == len(set(planned)) > 2 * BATCH  # a generation's settings snapped onto tried ones are left out
    counts = in_flight(events)
    rounds = [i for i in range(1, len(events)) if events[i][0] == "start" and events[i - 1][0] == "end"]
    assert len(rounds) >= 2
    for i in rounds:
        assert counts[i - 1] == 0
    assert max(counts) == BATCH


@pytest.mark.parametrize("method", ["tpe", "random", "nsga2", "cmaes"])
def test_the_order_trials_finish_in_never_changes_the_proposals(tmp_path, method):
    runs = [search(tmp_path, f"{method}-{i}", method, pick)[0] for i, pick in enumerate((oldest, newest, shuffled(3)))]
    assert runs[0] == runs[1] == runs[2]
    if method != "random":  # the seed changes them
        assert search(tmp_path, f"{method}-seed", method, oldest, seed=7)[0] != runs[0]


@pytest.mark.parametrize("method", ["tpe", "nsga2"])
def test_the_search_learns_from_the_results(tmp_path, method):
    """Against random search on the same budget: the proposals climb the hill (and a failed setting
    is not where the search stays)."""
    _, found, _ = search(tmp_path, method, method, shuffled(1), trials=60)
    best = score(found.best.setting)
    randoms = [score(search(tmp_path, f"r{s}", "random", oldest, trials=60, seed=s)[1].best.setting) for s in (1, 2, 3)]
    assert best == 0 or best > sorted(randoms)[1]
    assert found.best.setting["WQ1"] != 13


@pytest.mark.parametrize("cut", [(3, 1), (9, 6), (15, 11), (20, 20)])
def test_a_resumed_search_proposes_what_the_uninterrupted_one_did(tmp_path, cut):
    """The journal cut back as a kill would leave it: ``planned`` trials planned, the first ``done``
    finished, a later one finished out of order; the resumed search plans the same trials."""
    whole, _, _ = search(tmp_path, "whole", "tpe", shuffled(5), constraints=())
    planned, done = cut
    copy = tmp_path / "cut.sqlite"
    shutil.copyfile(tmp_path / "whole.sqlite", copy)
    db = sqlite3.connect(copy)
    with db:
        db.execute("DELETE FROM planned WHERE number >= ?", (planned,))
        kept = db.execute("SELECT number FROM results WHERE number = ?", (planned - 1,)).fetchone()
        db.execute("DELETE FROM results WHERE number >= ? AND number != ?", (done, planned - 1))
    db.close()
    assert kept is not None
    options = SearchOptions(DIMS, {}, "tpe", TRIALS, "sharpe_ratio", batch=BATCH)
    with Journal(copy) as journal:
        run_search(options, journal, OrderedRunner(newest))
        assert [canonical(v) for _, v in journal.planned()] == whole
        assert len(journal.results(Phase.SEARCH)) == TRIALS


@pytest.mark.parametrize("method", ["tpe", "random", "nsga2"])
@pytest.mark.parametrize("constrained", [False, True])
def test_a_kept_study_proposes_what_a_rebuilt_one_does(method, constrained):
    """Proposal by proposal, with results coming in and the first violation appearing midway."""
    cache = StudyCache()
    settings, rows = [], []
    for k in range(30):
        seen = max(0, k - BATCH + 1)
        while len(rows) < seen:
            s = settings[len(rows)]
            outside = constrained and len(rows) >= 12 and s["WQ2"] < 12
            rows.append((s, [score(s) if s["WQ1"] != 13 else None], 4.0 if outside else 0.0))
        args = (method, DIMS, rows[:seen], [canonical(s) for s in settings], 1)
        kept = propose(*args, batch=BATCH, pending=settings[seen:], cache=cache)
        rebuilt = propose(*args, batch=BATCH, pending=settings[seen:])
        assert kept == rebuilt and len(kept) == 1
        settings.append(kept[0])
    assert len({canonical(s) for s in settings}) == 30
