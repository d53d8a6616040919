"""Which settings a sweep tries: every grid point, or settings proposed one at a time by a sampler.

The samplers (random, tpe, nsga2 from Optuna; cmaes from the cmaes package)
propose from the finished trials' results. With --batch B, trial k is
proposed from the results of trials 0..k-B alone (the trials between are told
to the sampler as still running, with their settings, so that it spreads its
proposals over them), with a seed of --seed + k (modulo 2**32, the samplers'
range, so that any seed from 0 up is taken). Trial k can therefore start
as soon as trials 0..k-B have finished, whatever the others are doing: up to B
trials run at once and no worker waits for the slowest trial of a round. The
proposals are a function of the journal's contents and the options, never of
timing or of the number of workers: a resumed sweep first finishes the trials
it had planned and then asks exactly what an uninterrupted one would have.

CMA-ES learns a generation at a time, so it still proposes in rounds: a
generation of B settings once every trial planned before has finished.

The batch size is an option (default DEFAULT_BATCH) recorded with the journal
rather than taken from --workers, so that the same command proposes the same
settings on any machine.
"""

import itertools
import math
import warnings
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

from .space import Dimension, canonical, grid_size

if TYPE_CHECKING:
    import numpy as np

DEFAULT_SEED = 20240304
TPE_SEED = DEFAULT_SEED  # the seed of the journals written before --seed existed
DEFAULT_BATCH = 16  # trial k is proposed from the results of trials 0..k-16: up to 16 trials run at once
SAMPLERS = ("random", "tpe", "cmaes", "nsga2")
MULTI_OBJECTIVE = ("random", "tpe", "nsga2")  # the samplers that search several targets at once
MAX_REPEATS = 200  # proposals of already-tried settings in one round before the space counts as explored
MAX_CMA_GENERATIONS = 2_000  # generations replayed before CMA-ES counts as stuck on tried settings
SEEDS = 2**32  # the samplers' seeds (numpy's) are 32-bit: --seed + k is taken modulo this
PENALTY = 1e12  # what CMA-ES (a minimiser) is told for a failed trial or one that breaks a constraint


def grid_settings(dims: Sequence[Dimension]) -> Iterator[dict]:
    """Every combination, the last dimension varying fastest; each a dict of the varied parameters."""
    names = [d.name for d in dims]
    for values in itertools.product(*(d.values for d in dims)):
        yield dict(zip(names, values))


def _distribution(dim: Dimension) -> Any:
    import optuna

    if dim.continuous:
        return optuna.distributions.FloatDistribution(dim.values[0], dim.values[1])
    if dim.is_range and isinstance(dim.step, int):
        return optuna.distributions.IntDistribution(dim.values[0], dim.values[-1], step=dim.step)
    if dim.is_range:
        # Optuna's float steps carry rounding noise; snap() maps its values back onto the grid's.
        return optuna.distributions.FloatDistribution(dim.values[0], dim.values[-1], step=dim.step)
    return optuna.distributions.CategoricalDistribution(list(dim.values))


def _objective(value: object, direction: str = "maximize") -> float:
    """What a study is told: the target, the worst value for a failed trial or a figure that is not a number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
        return -math.inf if direction == "maximize" else math.inf
    return float(value)


def _reads_constraints_itself(optuna: Any) -> bool:
    """Optuna 5 reads a trial's constraints from the trial; before, only through a constraints_func."""
    return int(optuna.__version__.split(".")[0]) >= 5


def sampler_seed(seed: int) -> int:
    """The 32-bit seed a sampler is given for ``seed`` (--seed, or --seed + k for trial k)."""
    return seed % SEEDS


def _sampler(method: str, seed: int, batch: int, constrained: bool) -> Any:
    import optuna

    constraints = None
    if constrained and not _reads_constraints_itself(optuna):
        constraints = lambda trial: trial.system_attrs.get("constraints", (0.0,))  # noqa: E731
    if method == "random":
        return optuna.samplers.RandomSampler(seed=seed)
    if method == "tpe":
        # The constant liar (the default since Optuna 4) counts the running trials as bad ones, so
        # that settings proposed while others run spread out instead of piling onto one guess.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # experimental before Optuna 4
            return optuna.samplers.TPESampler(seed=seed, constraints_func=constraints, constant_liar=True)
    if method == "nsga2":
        return optuna.samplers.NSGAIISampler(seed=seed, population_size=max(2, batch), constraints_func=constraints)
    raise ValueError(f"not an Optuna sampler: {method!r}")


Row = tuple[dict, "list[float | None] | None", float]  # (varied setting, target values or None, violation)


class StudyCache:
    """The Optuna study of one search, kept from one proposal to the next.

    Rebuilding the study from every trial for each proposal costs more than
    the proposal itself after a few hundred trials, and it is paid by the
    driver while workers wait. A kept study is brought up to date instead: new
    trials appended, and a trial that was running when it was last seen marked
    complete in its place. It then holds what a study rebuilt from the same
    rows holds, in the same order, apart from the trials asked for, which are
    ended as failed, and samplers do not read failed trials. Only TPE and
    random search keep one: NSGA-II keeps generation state beside its trials,
    so its study is rebuilt for each proposal.
    """

    def __init__(self) -> None:
        self.study: Any = None
        self.shape: Any = None  # what the study was made for: method, distributions, directions, ...
        self.rows: list[tuple[dict, list[float] | None, float]] = []  # (setting, values or None, violation)
        self.numbers: list[int] = []  # each row's trial number in the study
        self.size = 0  # trials in the study, the asked ones included

    def study_for(
        self, method: str, shape: Any, rows: Sequence[tuple[dict, dict, list[float] | None, float]], build: Any
    ) -> Any:
        """The study holding ``rows`` ((setting as compared, setting, values or None while running, violation)) in order;
        ``build()`` makes an empty one."""
        if method in ("tpe", "random") and self.study is not None and self.shape == shape:
            if self._bring_up_to_date(rows):
                return self.study
        self.study, self.shape, self.rows, self.numbers, self.size = build(), shape, [], [], 0
        for key, setting, values, violation in rows:
            self.append(key, setting, values, violation)
        return self.study

    def _bring_up_to_date(self, rows: Sequence[tuple[dict, dict, list[float] | None, float]]) -> bool:
        if len(rows) < len(self.rows):
            return False
        ends = []
        for index, (have, want) in enumerate(zip(self.rows, rows)):
            if have == (want[0], want[2], want[3]):
                continue
            if have[1] is not None or have[0] != want[0] or want[2] is None:
                return False  # not a running trial that has finished since: rebuild
            ends.append(index)
        from optuna.trial import TrialState

        storage, study_id = self.study._storage, self.study._study_id
        for index in ends:
            key, _, values, violation = rows[index]
            trial_id = storage.get_trial_id_from_study_id_trial_number(study_id, self.numbers[index])
            if self.shape[-1]:  # constrained
                storage.set_trial_system_attr(trial_id, "constraints", [float(violation)])
            storage.set_trial_state_values(trial_id, TrialState.COMPLETE, values)
            self.rows[index] = (key, values, violation)
        for key, setting, values, violation in rows[len(self.rows) :]:
            self.append(key, setting, values, violation)
        return True

    def append(self, key: dict, setting: dict, values: list[float] | None, violation: float) -> None:
        import optuna

        method, distributions, directions, batch, constrained = self.shape
        attrs: dict[str, Any] = {}
        if constrained and values is not None:
            # A constrained search tells every finished trial how far outside the constraints it is (0: inside).
            attrs["constraints"] = [float(violation)]
        if method == "nsga2":
            # NSGA-II reads each trial's generation from its attributes (the key changed with Optuna 4):
            # B trials in a row make a generation.
            attrs["NSGAIISampler:generation"] = attrs["nsga2:generation"] = len(self.rows) // max(2, batch)
        state = optuna.trial.TrialState.COMPLETE if values is not None else optuna.trial.TrialState.RUNNING
        self.study.add_trial(
            optuna.trial.create_trial(
                params={name: setting[name] for name in distributions},
                distributions=distributions,
                values=values,
                state=state,
                system_attrs=attrs,
            )
        )
        self.rows.append((key, values, violation))
        self.numbers.append(self.size)
        self.size += 1

    def ask(self, dims: Sequence[Dimension], seed: int, known: set[str]) -> dict | None:
        """One setting not in ``known``, asked with a sampler of ``seed``; None when the sampler keeps
        proposing known ones. The asked trials are ended as failed; the setting is not added."""
        import optuna

        method, distributions, _, batch, constrained = self.shape
        study = self.study
        study.sampler = _sampler(method, seed, batch, constrained)
        asked: list[Any] = []
        setting = None
        try:
            while len(asked) < MAX_REPEATS:
                # A setting tried before stays a running trial until this proposal is made, so that
                # the sampler moves away from it.
                trial = study.ask(distributions)
                self.size += 1
                asked.append(trial)
                candidate = {d.name: d.snap(trial.params[d.name]) for d in dims}
                if canonical(candidate) not in known:
                    setting = candidate
                    break
        finally:
            for trial in asked:
                study.tell(trial, state=optuna.trial.TrialState.FAIL)
        return setting


def propose(
    method: str,
    dims: Sequence[Dimension],
    finished: Sequence[Row],
    tried_keys: Iterable[str],
    count: int,
    *,
    seed: int = DEFAULT_SEED,
    batch: int = DEFAULT_BATCH,
    directions: Sequence[str] | None = None,
    pending: Sequence[dict] = (),
    cache: StudyCache | None = None,
) -> list[dict]:
    """Up to ``count`` new settings (dicts of the varied parameters) proposed by ``method``.

    ``finished``: (varied setting, target values or None, constraint violation)
    of the trials whose results the proposals may use, in trial-number order;
    the violation is 0 for a trial within every constraint and above 0 by how
    far it is outside one. ``pending``: the settings of the trials after them,
    in order, that have been proposed but whose results the proposals may not
    use; they are told to the sampler as running. ``tried_keys``: canonical
    JSON of the varied settings already run or planned, which are not proposed
    again. ``directions``: "maximize" or "minimize" per target (default: one
    target, maximised). ``cache``: the study of earlier proposals of the same
    search, brought up to date instead of rebuilt (the proposals are the same).

    With the Optuna samplers the proposals are made one at a time: the one for
    trial k (k = len(finished) + len(pending) for the first) with a sampler
    seeded with ``seed + k``, each later one with the earlier ones pending.
    CMA-ES proposes from a whole generation (``pending`` must be empty).
    """
    directions = list(directions or ["maximize"])
    if method == "cmaes":
        if pending:
            raise ValueError("cmaes proposes from every planned trial's result; none may be pending")
        return _cma_batch(dims, finished, tried_keys, count, seed, batch, directions)
    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    distributions = {d.name: _distribution(d) for d in dims}
    constrained = any(violation > 0 for _, _, violation in finished)
    shape = (method, distributions, tuple(directions), batch, constrained)
    rows: list[tuple[dict, dict, list[float] | None, float]] = []
    if method != "random":  # random search reads no results
        for setting, values, violation in finished:
            values = values if values is not None else [None] * len(directions)
            told = [_objective(v, d) for v, d in zip(values, directions)]
            rows.append((setting, setting, told, float(violation)))
        rows += [(setting, setting, None, 0.0) for setting in pending]

    def build() -> Any:
        sampler = optuna.samplers.RandomSampler(seed=sampler_seed(seed))  # each proposal sets its own
        return optuna.create_study(directions=directions, sampler=sampler)  # type: ignore[arg-type]  # "maximize"/"minimize"

    cache = cache if cache is not None else StudyCache()
    cache.study_for(method, shape, rows, build)
    total = grid_size(dims)
    known = set(tried_keys)
    number = len(finished) + len(pending)
    proposed: list[dict] = []
    while len(proposed) < count and len(known) < total:
        new = cache.ask(dims, sampler_seed(seed + number), known)
        if new is None:
            break
        key = canonical(new)
        known.add(key)
        proposed.append(new)
        number += 1
        if len(proposed) < count and method != "random":
            cache.append(new, new, None, 0.0)
    return proposed


def tpe_batch(
    dims: Sequence[Dimension],
    finished: Sequence[tuple[dict, float | None]],
    tried_keys: Iterable[str],
    count: int,
    seed: int = DEFAULT_SEED,
) -> list[dict]:
    """TPE's proposals for one target: ``finished`` as (setting, value or None) pairs."""
    rows = [(setting, [value], 0.0) for setting, value in finished]
    return propose("tpe", dims, rows, tried_keys, count, seed=seed)


# ---- CMA-ES -----------------------------------------------------------------------------------


def _to_unit(dims: Sequence[Dimension], setting: dict) -> "np.ndarray":
    import numpy as np

    out = []
    for d in dims:
        low, high = d.values[0], d.values[-1]
        out.append(0.5 if high == low else (setting[d.name] - low) / (high - low))
    return np.array(out + [0.5] * (2 - len(dims)), dtype=float)


def _from_unit(dims: Sequence[Dimension], x: Sequence[float]) -> dict:
    return {d.name: d.snap(d.values[0] + float(x[i]) * (d.values[-1] - d.values[0])) for i, d in enumerate(dims)}


def _cma_batch(
    dims: Sequence[Dimension],
    finished: Sequence[tuple[dict, list[float | None] | None, float]],
    tried_keys: Iterable[str],
    count: int,
    seed: int,
    batch: int,
    directions: Sequence[str],
) -> list[dict]:
    """CMA-ES, replayed: every generation from the first is asked again with the same seed and told the
    values its settings got, so that the state it proposes from depends only on the finished trials.

    It works in the unit cube of the ranges (a one-dimensional search gets a
    second, idle coordinate, as the optimiser needs two). A generation's
    settings are snapped to the grid; one that was tried before counts with
    the value it got then, so a generation is told in full.
    """
    import numpy as np
    from cmaes import CMA, CMAwM

    if len(directions) != 1:
        raise ValueError("cmaes searches one target")
    if any(not d.is_range and not d.continuous for d in dims):
        raise ValueError("cmaes searches ranges only (A:B, A:B:STEP or A~B), not lists")
    sign = -1.0 if directions[0] == "maximize" else 1.0
    told = {}
    for setting, values, violation in finished:
        value = None if values is None else values[0]
        bad = value is None or isinstance(value, bool) or not math.isfinite(float(value)) or violation > 0
        told[canonical(setting)] = PENALTY + violation if bad else sign * float(value)  # type: ignore[arg-type]  # not None when not bad
    size = max(2, len(dims))
    common = dict(mean=np.full(size, 0.5), sigma=0.25, bounds=np.array([[0.0, 1.0]] * size), seed=sampler_seed(seed))
    # On a grid, CMA-ES with margin keeps each discrete coordinate from collapsing onto one value, as
    # plain CMA-ES does on a small grid (it would then only propose settings already tried).
    steps = [0.0 if d.continuous else 1.0 / (len(d.values) - 1) if len(d.values) > 1 else 0.0 for d in dims]
    steps += [0.0] * (size - len(dims))
    discrete = any(step > 0 for step in steps)
    if discrete:
        optimizer = CMAwM(steps=np.array(steps), population_size=max(2, batch), **common)
    else:
        optimizer = CMA(population_size=max(2, batch), **common)
    known = set(tried_keys)
    total = grid_size(dims)
    for _ in range(MAX_CMA_GENERATIONS):
        pairs = [optimizer.ask() for _ in range(optimizer.population_size)]
        if discrete:  # (the point evaluated, the point the distribution learns from)
            shown, asked = [p[0] for p in pairs], [p[1] for p in pairs]
        else:
            shown = asked = pairs
        settings = [_from_unit(dims, x) for x in shown]
        keys = [canonical(s) for s in settings]
        if all(k in told for k in keys):
            optimizer.tell([(x, told[k]) for x, k in zip(asked, keys)])
            continue
        proposed: list[dict] = []
        for setting, key in zip(settings, keys):
            if key not in known and len(proposed) < count:
                known.add(key)
                proposed.append(setting)
        if proposed or len(known) >= total:
            return proposed
        # Every new setting of this generation is planned but not finished: nothing more to ask now.
        return []
    return []
