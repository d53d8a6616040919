"""A search as one call: its options in, its trials run and journaled, the ranked trials and the best out.

Both the sweep command and the walk-forward analysis (one search per training
window) run their searches through run_search, so that a sampler added to
search.py serves both. The proposals depend only on the journal and the
options, never on the runner or its worker count.
"""

from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from ..errors import SettingError
from . import outputs
from .journal import Journal
from .objectives import Constraint, direction, violation
from .records import Phase, TrialOutcome, TrialRecord
from .search import DEFAULT_BATCH, DEFAULT_SEED, MULTI_OBJECTIVE, SAMPLERS, grid_settings, propose
from .space import canonical, grid_size, trial_key
from .trial import Task

if TYPE_CHECKING:
    from .runners import DaskRunner, LocalRunner

DEFAULT_TARGET = "sharpe_ratio"
DEFAULT_TPE_TRIALS = 50  # the budget of every sampler, not only TPE's
METHODS = ("grid", *SAMPLERS)


@dataclass(frozen=True)
class SearchOptions:
    """What one search tries and what it maximises.

    dims         the varied parameters (space.Dimension), in order
    fixed        the parameters every trial shares
    method       "grid" (every combination) or a sampler: random, tpe, cmaes, nsga2
    trials       the budget of a sampler (default DEFAULT_TPE_TRIALS, at most the grid's size)
    target       the summary figure the trials are ranked by and the best is chosen by
    seed         the seed of the sampler's proposals
    batch        the trials a sampler proposes per round (a round's trials run at once)
    more_targets further figures searched at once with ``target`` (a multi-objective search)
    constraints  objectives.Constraint each best trial keeps
    """

    dims: tuple
    fixed: dict = field(default_factory=dict)
    method: str = "grid"
    trials: int | None = None
    target: str = DEFAULT_TARGET
    seed: int = DEFAULT_SEED
    batch: int = DEFAULT_BATCH
    more_targets: tuple = ()
    constraints: tuple = ()

    def __post_init__(self) -> None:
        if self.method not in METHODS:
            raise SettingError(f"unknown search method {self.method!r} (known: {', '.join(METHODS)})")
        if self.more_targets and self.method not in ("grid", *MULTI_OBJECTIVE):
            raise SettingError(
                f"--search {self.method} searches one target; several are searched by {', '.join(('grid',) + MULTI_OBJECTIVE)}"
            )
        if self.method == "grid" and any(d.continuous for d in self.dims):
            raise SettingError(
                "--search grid cannot walk a continuous range (A~B); give a step (A:B:STEP) or use a sampler"
            )
        if self.method == "cmaes" and any(not d.is_range and not d.continuous for d in self.dims):
            raise SettingError("--search cmaes searches ranges only (A:B, A:B:STEP or A~B), not lists of values")
        if self.batch < 1:
            raise SettingError("--batch: the batch size is 1 or more")

    @property
    def targets(self) -> tuple:
        return (self.target, *self.more_targets)

    @property
    def total(self) -> int:
        """The trials the search means to run."""
        size = grid_size(self.dims)
        if self.method == "grid":
            return size  # type: ignore[return-value]  # a grid's dimensions are finite
        return min(self.trials or DEFAULT_TPE_TRIALS, size)  # type: ignore[return-value]  # trials bound it

    def full_setting(self, varied: dict) -> dict:
        return {**self.fixed, **varied}


@dataclass
class SearchResult:
    ranked: list[TrialRecord]  # journal rows of the search phase, best first (outputs.rank)
    best: TrialRecord | None  # the first of them with a target value; None when no trial has one
    ran: int  # trials run by this call (the others came from the journal)
    total: int  # trials in the search (fewer than planned when TPE ran out of new settings)


def pending_tasks(
    options: SearchOptions, journal: Journal, planned: Iterable[tuple[int, dict]], phase: Phase
) -> list[Task]:
    """Tasks of the planned (number, varied setting) pairs that have no result of ``phase`` yet."""
    done = journal.done_keys(phase)
    tasks = []
    for number, varied in planned:
        setting = options.full_setting(varied)
        key = trial_key(setting)
        if key not in done:
            tasks.append(Task(number, key, setting, phase))
    return tasks


def search_rows(options: SearchOptions, journal: Journal) -> list[TrialRecord]:
    """The search phase's finished rows, in plan order."""
    results = journal.results(Phase.SEARCH)
    rows = []
    for _number, varied in journal.planned():
        row = results.get(trial_key(options.full_setting(varied)))
        if row is not None:
            rows.append(row)
    return rows


def best_of(ranked: list, target: str, constraints: Iterable[Constraint] = ()) -> TrialRecord | None:
    """The first ranked trial with a target value that keeps every constraint; None when there is none."""
    return next(
        (r for r in ranked if outputs.target_value(r, target) is not None and violation(r, constraints) == 0),
        None,
    )


def run_tasks(
    journal: Journal,
    runner: "LocalRunner | DaskRunner",
    tasks: list[Task],
    varied_of: Mapping[str, dict],
    on_outcome: Callable[[TrialOutcome, bool], object] | None = None,
) -> int:
    """Runs the tasks, committing each outcome to the journal as it arrives; returns how many were new."""
    added = 0

    def done(outcome: TrialOutcome) -> None:
        nonlocal added
        new = journal.record(outcome, varied_of[outcome.key])
        added += bool(new)
        if on_outcome is not None:
            on_outcome(outcome, new)

    if tasks:
        runner.run(tasks, done)
    return added


def run_search(
    options: SearchOptions,
    journal: Journal,
    runner: "LocalRunner | DaskRunner",
    on_outcome: Callable[[TrialOutcome, bool], object] | None = None,
) -> SearchResult:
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
    varied_of: dict[str, dict] = {}
    while True:
        planned = journal.planned()
        for _, varied in planned:
            varied_of[trial_key(options.full_setting(varied))] = varied
        tasks = pending_tasks(options, journal, planned, Phase.SEARCH)
        if tasks:
            ran += run_tasks(journal, runner, tasks, varied_of, on_outcome)
            continue
        if options.method == "grid":
            break
        rows = search_rows(options, journal)
        if len(rows) >= total:
            break
        finished = [
            (
                r.setting,
                [outputs.target_value(r, t) for t in options.targets],
                violation(r, options.constraints),
            )
            for r in rows
        ]
        batch = propose(
            options.method,
            options.dims,
            finished,
            [canonical(v) for _, v in planned],
            min(options.batch, total - len(rows)),
            seed=options.seed,
            batch=options.batch,
            directions=[direction(t) for t in options.targets],
        )
        if not batch:
            total = len(rows)
            break
        journal.plan(batch)
    ranked = outputs.rank(search_rows(options, journal), options.target, options.constraints)
    return SearchResult(ranked, best_of(ranked, options.target, options.constraints), ran, total)
