"""Which settings a sweep tries: every grid point, or batches proposed by a sampler.

The samplers (random, tpe, nsga2 from Optuna; cmaes from the cmaes package)
run in rounds. Each round rebuilds the sampler's state from every finished
trial in trial-number order and asks for the next batch with a seed that
depends only on --seed and how many trials are finished. A round's batch is
written to the journal before it runs, so a resumed sweep first finishes the
batch it was in and then asks exactly what an uninterrupted sweep would have
asked: the proposals are a function of the journal's contents and the
options, not of timing or of the number of workers.

The batch size is an option (default DEFAULT_BATCH): a round keeps up to that
many workers busy, and it is recorded with the journal rather than taken from
--workers, so that the same command proposes the same settings on any machine.
"""

import itertools
import math
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

from .space import Dimension, canonical, grid_size

if TYPE_CHECKING:
    import numpy as np

DEFAULT_SEED = 20240304
TPE_SEED = DEFAULT_SEED  # the seed of the journals written before --seed existed
DEFAULT_BATCH = 16  # trials proposed per round: enough to keep 16 workers busy
SAMPLERS = ("random", "tpe", "cmaes", "nsga2")
MULTI_OBJECTIVE = ("random", "tpe", "nsga2")  # the samplers that search several targets at once
MAX_REPEATS = 200  # proposals of already-tried settings in one round before the space counts as explored
MAX_CMA_GENERATIONS = 2_000  # generations replayed before CMA-ES counts as stuck on tried settings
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


def _sampler(method: str, seed: int, batch: int, constrained: bool) -> Any:
    import optuna

    constraints = None
    if constrained and not _reads_constraints_itself(optuna):
        constraints = lambda trial: trial.system_attrs.get("constraints", (0.0,))  # noqa: E731
    if method == "random":
        return optuna.samplers.RandomSampler(seed=seed)
    if method == "tpe":
        return optuna.samplers.TPESampler(seed=seed, constraints_func=constraints)
    if method == "nsga2":
        return optuna.samplers.NSGAIISampler(seed=seed, population_size=max(2, batch), constraints_func=constraints)
    raise ValueError(f"not an Optuna sampler: {method!r}")


def propose(
    method: str,
    dims: Sequence[Dimension],
    finished: Sequence[tuple[dict, list[float | None] | None, float]],
    tried_keys: Iterable[str],
    count: int,
    *,
    seed: int = DEFAULT_SEED,
    batch: int = DEFAULT_BATCH,
    directions: Sequence[str] | None = None,
) -> list[dict]:
    """Up to ``count`` new settings (dicts of the varied parameters) proposed by ``method``.

    ``finished``: (varied setting, target values or None, constraint violation)
    of every finished trial, in trial-number order; the violation is 0 for a
    trial within every constraint and above 0 by how far it is outside one.
    ``tried_keys``: canonical JSON of the varied settings already run or
    planned, which are not proposed again. ``directions``: "maximize" or
    "minimize" per target (default: one target, maximised).
    """
    directions = list(directions or ["maximize"])
    if method == "cmaes":
        return _cma_batch(dims, finished, tried_keys, count, seed, batch, directions)
    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    distributions = {d.name: _distribution(d) for d in dims}
    constrained = any(violation > 0 for _, _, violation in finished)
    sampler = _sampler(method, seed + len(finished), batch, constrained)
    study = optuna.create_study(directions=directions, sampler=sampler)  # type: ignore[arg-type]  # "maximize"/"minimize"
    population = max(2, batch)
    for index, (setting, values, violation) in enumerate(finished):
        values = values if values is not None else [None] * len(directions)
        # A constrained search tells every trial how far outside the constraints it is (0: inside).
        attrs: dict[str, Any] = {"constraints": [float(violation)]} if constrained else {}
        if method == "nsga2":
            # NSGA-II reads each trial's generation from its attributes (the key changed with Optuna 4):
            # the rounds are its generations.
            attrs["NSGAIISampler:generation"] = attrs["nsga2:generation"] = index // population
        study.add_trial(
            optuna.trial.create_trial(
                params={d.name: setting[d.name] for d in dims},
                distributions=distributions,
                values=[_objective(v, d) for v, d in zip(values, directions)],
                system_attrs=attrs,
            )
        )
    total = grid_size(dims)
    known = set(tried_keys)
    proposed: list[dict] = []
    repeats = 0
    while len(proposed) < count and len(known) < total and repeats < MAX_REPEATS:
        trial = study.ask(distributions)
        setting = {d.name: d.snap(trial.params[d.name]) for d in dims}
        key = canonical(setting)
        if key in known:
            repeats += 1
            continue
        known.add(key)
        proposed.append(setting)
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
    common = dict(mean=np.full(size, 0.5), sigma=0.25, bounds=np.array([[0.0, 1.0]] * size), seed=seed)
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
