"""Which settings a sweep tries: every grid point, or batches proposed by Optuna's TPE sampler.

TPE runs in rounds. Each round starts a fresh study, tells it every finished
trial in trial-number order, and asks for the next batch with a seed that
depends only on how many trials are finished. A round's batch is written to
the journal before it runs, so a resumed sweep first finishes the batch it was
in and then asks exactly what an uninterrupted sweep would have asked: the
proposals are a function of the journal's contents, not of timing or of the
number of workers.
"""

import itertools
import math

from .space import canonical, grid_size

TPE_SEED = 20240304
TPE_BATCH = 8  # trials proposed per round; fixed so that results do not depend on --workers
TPE_MAX_REPEATS = 200  # proposals of already-tried settings in one round before the space counts as explored


def grid_settings(dims):
    """Every combination, the last dimension varying fastest; each a dict of the varied parameters."""
    names = [d.name for d in dims]
    for values in itertools.product(*(d.values for d in dims)):
        yield dict(zip(names, values))


def _distribution(dim):
    import optuna

    if dim.is_range:
        return optuna.distributions.IntDistribution(dim.values[0], dim.values[-1], step=dim.step)
    return optuna.distributions.CategoricalDistribution(list(dim.values))


def _objective(value):
    """What the study is told: the target, -inf for a failed trial or a figure that is not a number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
        return -math.inf
    return float(value)


def tpe_batch(dims, finished, tried_keys, count, seed=TPE_SEED):
    """Up to ``count`` new settings (dicts of the varied parameters) proposed by TPE.

    ``finished``: (varied setting, target value or None) of every finished trial,
    in trial-number order; ``tried_keys``: canonical JSON of the varied settings
    already run or planned, which are not proposed again.
    """
    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    distributions = {d.name: _distribution(d) for d in dims}
    sampler = optuna.samplers.TPESampler(seed=seed + len(finished))
    study = optuna.create_study(direction="maximize", sampler=sampler)
    for setting, value in finished:
        study.add_trial(
            optuna.trial.create_trial(params=dict(setting), distributions=distributions, value=_objective(value))
        )
    total = grid_size(dims)
    known = set(tried_keys)
    batch: list[dict] = []
    repeats = 0
    while len(batch) < count and len(known) < total and repeats < TPE_MAX_REPEATS:
        trial = study.ask(distributions)
        setting = {d.name: trial.params[d.name] for d in dims}
        key = canonical(setting)
        if key in known:
            repeats += 1
            continue
        known.add(key)
        batch.append(setting)
    return batch
