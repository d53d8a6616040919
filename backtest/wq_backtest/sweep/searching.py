"""A search as one call: its options in, its trials run and journaled, the ranked trials and the best out.

Both the sweep command and the walk-forward analysis (one search per training
window) run their searches through run_search, so that a sampler added to
search.py serves both. The proposals depend only on the journal and the
options, never on the runner or its worker count.
"""

from dataclasses import dataclass, field

from . import outputs
from .search import TPE_BATCH, grid_settings, tpe_batch
from .space import canonical, grid_size, trial_key
from .trial import SEARCH, Task

DEFAULT_TARGET = "sharpe_ratio"
DEFAULT_TPE_TRIALS = 50
METHODS = ("grid", "tpe")


@dataclass(frozen=True)
class SearchOptions:
    """What one search tries and what it maximises.

    dims    the varied parameters (space.Dimension), in order
    fixed   the parameters every trial shares
    method  "grid" (every combination) or "tpe" (settings proposed by TPE)
    trials  the budget of a tpe search (default DEFAULT_TPE_TRIALS, at most the grid's size)
    target  the summary figure maximised
    """

    dims: tuple
    fixed: dict = field(default_factory=dict)
    method: str = "grid"
    trials: int | None = None
    target: str = DEFAULT_TARGET

    def __post_init__(self):
        if self.method not in METHODS:
            raise ValueError(f"unknown search method {self.method!r} (known: {', '.join(METHODS)})")

    @property
    def total(self) -> int:
        """The trials the search means to run."""
        size = grid_size(self.dims)
        if self.method == "grid":
            return size
        return min(self.trials or DEFAULT_TPE_TRIALS, size)

    def full_setting(self, varied: dict) -> dict:
        return {**self.fixed, **varied}


@dataclass
class SearchResult:
    ranked: list  # journal rows of the search phase, best first (outputs.rank)
    best: dict | None  # the first of them with a target value; None when no trial has one
    ran: int  # trials run by this call (the others came from the journal)
    total: int  # trials in the search (fewer than planned when TPE ran out of new settings)


def pending_tasks(options: SearchOptions, journal, planned, phase: str) -> list:
    """Tasks of the planned (number, varied setting) pairs that have no result of ``phase`` yet."""
    done = journal.done_keys(phase)
    tasks = []
    for number, varied in planned:
        setting = options.full_setting(varied)
        key = trial_key(setting)
        if key not in done:
            tasks.append(Task(number, key, setting, phase))
    return tasks


def search_rows(options: SearchOptions, journal) -> list:
    """The search phase's finished rows, in plan order."""
    results = journal.results(SEARCH)
    rows = []
    for _number, varied in journal.planned():
        row = results.get(trial_key(options.full_setting(varied)))
        if row is not None:
            rows.append(row)
    return rows


def best_of(ranked: list, target: str):
    return next((r for r in ranked if outputs.target_value(r, target) is not None), None)


def run_tasks(journal, runner, tasks, varied_of, on_outcome=None) -> int:
    """Runs the tasks, committing each outcome to the journal as it arrives; returns how many were new."""
    added = 0

    def done(outcome):
        nonlocal added
        new = journal.record(outcome, varied_of[outcome["key"]])
        added += bool(new)
        if on_outcome is not None:
            on_outcome(outcome, new)

    if tasks:
        runner.run(tasks, done)
    return added


def run_search(options: SearchOptions, journal, runner, on_outcome=None) -> SearchResult:
    """Runs the search's unfinished trials on ``runner`` and ranks every trial in the journal.

    ``on_outcome(outcome, new)`` is called in this process for each finished
    trial (``new``: it was not in the journal already), for progress displays.
    A journal that holds part of the search resumes it: a grid runs the
    combinations not finished; TPE first finishes its planned batch, then
    proposes from the finished trials exactly what an uninterrupted run would.
    """
    if options.method == "grid":
        journal.plan_grid(grid_settings(options.dims), grid_size(options.dims))
    total = options.total
    ran = 0
    varied_of = {}
    while True:
        planned = journal.planned()
        for _, varied in planned:
            varied_of[trial_key(options.full_setting(varied))] = varied
        tasks = pending_tasks(options, journal, planned, SEARCH)
        if tasks:
            ran += run_tasks(journal, runner, tasks, varied_of, on_outcome)
            continue
        if options.method == "grid":
            break
        rows = search_rows(options, journal)
        if len(rows) >= total:
            break
        finished = [(r["setting"], outputs.target_value(r, options.target)) for r in rows]
        batch = tpe_batch(options.dims, finished, [canonical(v) for _, v in planned], min(TPE_BATCH, total - len(rows)))
        if not batch:
            total = len(rows)
            break
        journal.plan(batch)
    ranked = outputs.rank(search_rows(options, journal), options.target)
    return SearchResult(ranked, best_of(ranked, options.target), ran, total)
