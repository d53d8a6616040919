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
from . import ranking
from .journal import Journal
from .objectives import Constraint, direction, objective_value, violation
from .proposals import DEFAULT_BATCH, DEFAULT_SEED, MULTI_OBJECTIVE, SAMPLERS, Row, StudyCache, grid_settings, propose
from .space import canonical, grid_size, trial_key
from .trial import Task
from .trial_records import Phase, TrialOutcome, TrialRecord

if TYPE_CHECKING:
    from .dask_runner import DaskRunner
    from .local_pool import InProcessRunner, LocalRunner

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
    ranked: list[TrialRecord]  # journal rows of the search phase, best first (ranking.rank)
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
        (r for r in ranked if ranking.target_value(r, target) is not None and violation(r, constraints) == 0),
        None,
    )


def run_tasks(
    journal: Journal,
    runner: "LocalRunner | DaskRunner | InProcessRunner",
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


class _Proposals:
    """A sampler's trials, planned in the journal one at a time as soon as the results they depend on are in.

    Trial k is proposed from the results of trials 0..k-B (B the batch option)
    with trials k-B+1..k-1 pending, so it is ready once those results are in,
    whichever trials finish first. CMA-ES proposes a generation of B once every
    planned trial has finished. Random search reads no results: every one of
    its trials is ready at once.
    """

    def __init__(self, options: SearchOptions, journal: Journal) -> None:
        self.options = options
        self.journal = journal
        self.planned: list[tuple[dict, str]] = []  # (varied setting, full key) in number order
        self.varied_of: dict[str, dict] = {}  # full key -> varied setting
        self.tried: set[str] = set()  # canonical JSON of the planned varied settings
        self.results: dict[str, TrialOutcome | TrialRecord] = dict(journal.results(Phase.SEARCH))
        self.rows: list[Row] = []  # (setting, target values, violation) of trials 0..len(rows)-1, all finished
        self.cache = StudyCache()
        self.exhausted = False  # the sampler ran out of new settings
        for _, varied in journal.planned():
            self._add(varied, trial_key(options.full_setting(varied)))

    def _add(self, varied: dict, key: str) -> None:
        self.planned.append((varied, key))
        self.varied_of[key] = varied
        self.tried.add(canonical(varied))

    def finished(self, outcome: TrialOutcome) -> None:
        self.results.setdefault(outcome.key, outcome)

    def _advance(self) -> None:
        """Extends ``rows`` over the leading trials that have finished."""
        options = self.options
        while len(self.rows) < len(self.planned):
            varied, key = self.planned[len(self.rows)]
            row = self.results.get(key)
            if row is None:
                return
            values = [objective_value(t, ranking.target_value(row, t)) for t in options.targets]
            self.rows.append((varied, values, violation(row, options.constraints)))

    def _ready(self, number: int) -> int | None:
        """How many leading results the proposal of trial ``number`` is made from, once they are all in;
        None while they are not."""
        method, batch = self.options.method, self.options.batch
        if method == "random":
            return 0
        need = len(self.planned) if method == "cmaes" else max(0, number - batch + 1)
        return need if len(self.rows) >= need else None

    def unfinished(self) -> list[Task]:
        """The planned trials without a result, as tasks (what a resumed search runs first)."""
        tasks = []
        for number, (varied, key) in enumerate(self.planned):
            if key not in self.results:
                tasks.append(Task(number, key, self.options.full_setting(varied), Phase.SEARCH))
        return tasks

    def more(self, total: int) -> list[Task]:
        """The trials that can be proposed now, planned in the journal, as tasks."""
        self._advance()
        options = self.options
        tasks: list[Task] = []
        while not self.exhausted and len(self.planned) < total:
            number = len(self.planned)
            seen = self._ready(number)
            if seen is None:
                break
            wanted = min(options.batch, total - number) if options.method == "cmaes" else 1
            settings = propose(
                options.method,
                options.dims,
                self.rows[:seen],
                self.tried,
                wanted,
                seed=options.seed,
                batch=options.batch,
                directions=[direction(t) for t in options.targets],
                pending=[v for v, _ in self.planned[seen:]],
                cache=self.cache,
            )
            if not settings:
                self.exhausted = True
                break
            self.journal.plan(settings)  # before it runs: a resumed search finds it planned
            for varied in settings:
                setting = options.full_setting(varied)
                key = trial_key(setting)
                tasks.append(Task(len(self.planned), key, setting, Phase.SEARCH))
                self._add(varied, key)
        return tasks


def run_search(
    options: SearchOptions,
    journal: Journal,
    runner: "LocalRunner | DaskRunner | InProcessRunner",
    on_outcome: Callable[[TrialOutcome, bool], object] | None = None,
) -> SearchResult:
    """Runs the search's unfinished trials on ``runner`` and ranks every trial in the journal.

    ``on_outcome(outcome, new)`` is called in this process for each finished
    trial (``new``: it was not in the journal already), for progress displays.
    A journal that holds part of the search resumes it: a grid runs the
    combinations not finished; a sampler first runs the trials it had planned,
    proposing the next ones meanwhile exactly as an uninterrupted run would.
    """
    if options.method == "grid":
        journal.plan_grid(grid_settings(options.dims), grid_size(options.dims))
        planned = journal.planned()
        varied_of = {trial_key(options.full_setting(v)): v for _, v in planned}
        tasks = pending_tasks(options, journal, planned, Phase.SEARCH)
        ran = run_tasks(journal, runner, tasks, varied_of, on_outcome)
        ranked = ranking.rank(search_rows(options, journal), options.target, options.constraints)
        return SearchResult(ranked, best_of(ranked, options.target, options.constraints), ran, options.total)
    total = options.total
    proposals = _Proposals(options, journal)
    ran = 0

    def done(outcome: TrialOutcome) -> list[Task]:
        nonlocal ran
        new = journal.record(outcome, proposals.varied_of[outcome.key])
        ran += bool(new)
        proposals.finished(outcome)
        if on_outcome is not None:
            on_outcome(outcome, new)
        return proposals.more(total)

    while True:
        tasks = proposals.unfinished() + proposals.more(total)
        if not tasks:
            break
        runner.run(tasks, done)
    if proposals.exhausted:
        total = len(proposals.planned)
    ranked = ranking.rank(search_rows(options, journal), options.target, options.constraints)
    return SearchResult(ranked, best_of(ranked, options.target, options.constraints), ran, total)
