"""What one search is: SearchSpec, and the one check it gets before anything loads or runs.

The sweep command builds a SearchSpec from its options (cli/sweep.py),
run_sweep from its keywords (python_api.py) and the walk-forward analysis from
its own (each window's search is the same search on other days). check_spec
refuses a search that cannot be run, in the one line the command prints, and
returns what the run needs of it: the strategy class, the typed fixed setting,
the dimensions, the parsed constraints and the search's options.
"""

import functools
import os
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..data.adapter import DataFormat
from ..data.loader import load_market_data
from ..data.long_default import DAYS as LONG_DAYS
from ..data.long_default import default_long_file
from ..data.market_data import MarketData
from ..errors import BacktestError, SettingError, display_path
from ..results.figures import FIGURES, targets
from ..run.config import BacktestConfig
from ..run.settings import build_setting
from ..run.strategy_loader import DEFAULT_STRATEGY, load_strategy_class
from .objectives import Constraint, direction, parse_constraint
from .proposals import DEFAULT_BATCH, DEFAULT_SEED
from .search_run import DEFAULT_TARGET, SearchOptions
from .space import Dimension, build_space, typed_dimension

DEFAULT_MAX_TRIALS = 1_000_000
DEFAULT_REPORTS = 5


def summary_figures() -> tuple[list[str], list[str]]:
    """Names of the numeric figures of summary.json, in order (what --target may name), and of every figure."""
    return targets(), [f.name for f in FIGURES]


def check_target(target: str) -> None:
    numeric, every = summary_figures()
    if target in numeric:
        return
    if target in every:
        raise SettingError(f"--target {target}: that figure is not a number to maximise")
    raise SettingError(f"--target {target}: no such figure in summary.json (figures: {', '.join(numeric)})")


@dataclass(frozen=True)
class DataSource:
    """The market data a search runs on and how its file is read.

    ``path`` None is the long default data set (generated into the cache folder
    at first use). ``loaded``: the data already in memory (run_sweep's), whose
    file is its source; workers that load the file themselves read it as
    ``data_format`` says, through the cache as the other fields say.
    """

    path: Path | None = None
    data_format: DataFormat = field(default_factory=DataFormat)
    cache_dir: Path | None = None
    use_cache: bool = True
    cache_max_size: int | str | None = None  # bytes, or a size as 500M
    loaded: MarketData | None = None

    def file(self) -> Path:
        if self.loaded is not None:
            return Path(self.loaded.source)
        if self.path is not None:
            return self.path
        try:
            return default_long_file(self.cache_dir)
        except OSError as exc:
            raise BacktestError(f"cannot write the long default data set into the cache folder: {exc}") from None

    def loader(self) -> Callable[[str | os.PathLike[str]], MarketData]:
        """How a worker loads the file (the driver's copy and a spawned worker's alike)."""
        return functools.partial(
            load_market_data,
            cache_dir=self.cache_dir,
            use_cache=self.use_cache,
            data_format=self.data_format,
            cache_max_size=self.cache_max_size,
        )

    def load(self) -> MarketData:
        if self.loaded is not None:
            return self.loaded
        return self.loader()(self.file())

    def label(self) -> str:
        """How the output names the data."""
        if self.loaded is not None:
            return str(self.loaded.source)
        if self.path is None:
            return f"the long default data ({LONG_DAYS} generated trading days)"
        return display_path(self.path)  # bytes of the name that are not UTF-8 as \xNN


@dataclass(frozen=True)
class RunnerSpec:
    """Where the trials run: ``workers`` local processes (None: the cores), or the Dask cluster of ``scheduler``."""

    workers: int | None = None
    scheduler: str | None = None


@dataclass(frozen=True)
class SearchSpec:
    """One search: the strategy on its data, what is varied and fixed, what is searched for, and where.

    vary         --vary texts (NAME=SPEC; none: the default grid), or {name: values} from Python
    setting_file, assignments, fixed
                 the fixed setting: a JSON file, --set NAME=VALUE texts, and Python values
    config       the run options, or how to make them: the command line makes them after the
                 search's own options are checked, so that those are refused first
    targets      the figures searched for, the first ranking the trials; each one's direction is
                 objectives.direction's (``directions``)
    constraints  'STAT>=NUMBER' texts the best trial must keep
    search       grid or a sampler (random, tpe, cmaes, nsga2), with trials, seed and batch
    holdout      the fraction of the test period kept out of the search, or None
    reports      the best trials given a report of their own
    out, journal the output folder (None: no files, run_sweep's) and the journal (None: DIR/journal.sqlite)
    """

    strategy: str = DEFAULT_STRATEGY
    data: DataSource = field(default_factory=DataSource)
    vary: Sequence[str] | Mapping[str, Any] = ()
    setting_file: Path | None = None
    assignments: tuple[str, ...] = ()
    fixed: Mapping[str, Any] = field(default_factory=dict)
    config: BacktestConfig | Callable[[], BacktestConfig] = field(default_factory=BacktestConfig)
    targets: tuple[str, ...] = (DEFAULT_TARGET,)
    constraints: tuple[str, ...] = ()
    search: str = "grid"
    trials: int | None = None
    seed: int = DEFAULT_SEED
    batch: int = DEFAULT_BATCH
    holdout: float | None = None
    reports: int = DEFAULT_REPORTS
    runner: RunnerSpec = field(default_factory=RunnerSpec)
    max_trials: int = DEFAULT_MAX_TRIALS
    out: Path | None = None
    journal: Path | None = None
    progress: bool = True

    @property
    def target(self) -> str:
        return self.targets[0]

    @property
    def more_targets(self) -> tuple[str, ...]:
        return self.targets[1:]

    @property
    def directions(self) -> tuple[str, ...]:
        """ "minimize" or "maximize", for each target."""
        return tuple(direction(t) for t in self.targets)

    def run_config(self) -> BacktestConfig:
        return self.config if isinstance(self.config, BacktestConfig) else self.config()


@dataclass(frozen=True)
class CheckedSpec:
    """What check_spec made of a SearchSpec: everything a trial needs that the search names as text."""

    spec: SearchSpec
    strategy_class: type
    fixed: dict
    dims: tuple[Dimension, ...]
    constraints: tuple[Constraint, ...]
    options: SearchOptions


def _python_dimensions(vary: Mapping[str, Any], strategy_class: type, fixed: Mapping[str, Any]) -> list[Dimension]:
    """The dimensions of {name: values} given from Python, each value read as its parameter's type."""
    if not vary:
        raise SettingError("run_sweep: vary names no parameter; give {name: values, ...}")
    known = list(getattr(strategy_class, "parameters", []))
    dims = []
    for name, values in vary.items():
        if name not in known:
            raise SettingError(
                f"vary {name}: {strategy_class.__name__} has no parameter {name!r} (its parameters: {', '.join(known)})"
            )
        if name in fixed:
            raise SettingError(f"vary {name}: the parameter is also in the fixed setting")
        values = tuple(values) if not isinstance(values, (str, bytes)) else (values,)
        if not values:
            raise SettingError(f"vary {name}: no values")
        dims.append(typed_dimension(Dimension(name, values), strategy_class))
    return dims


def check_spec(spec: SearchSpec) -> CheckedSpec:
    """The search checked, in the order the command checks its options; a SettingError of one line else.

    Nothing is loaded but the strategy's class: the data, the holdout's split
    and the size limit are checked once the data is in (plan.py).
    """
    if spec.search == "grid" and spec.trials is not None:
        raise SettingError("--trials is for --search tpe and the other samplers; a grid runs every combination")
    if spec.runner.scheduler is not None and spec.runner.workers is not None:
        raise SettingError("--workers is for local runs; with --scheduler the cluster's workers run the trials")
    for target in spec.targets:
        check_target(target)
    if len(set(spec.targets)) < len(spec.targets):
        raise SettingError("--target: a figure is named twice")
    numeric, _ = summary_figures()
    constraints = tuple(parse_constraint(text, numeric) for text in spec.constraints)
    strategy_class = load_strategy_class(spec.strategy)
    fixed = build_setting(strategy_class, spec.setting_file, spec.assignments, spec.fixed)
    if isinstance(spec.vary, Mapping):
        dims = _python_dimensions(spec.vary, strategy_class, fixed)
    else:
        texts = [spec.vary] if isinstance(spec.vary, str) else list(spec.vary)  # one NAME=SPEC alone
        dims = build_space(texts, strategy_class, fixed)
    options = SearchOptions(
        tuple(dims),
        fixed,
        spec.search,
        spec.trials,
        spec.target,
        seed=spec.seed,
        batch=spec.batch,
        more_targets=spec.more_targets,
        constraints=constraints,
    )
    return CheckedSpec(spec, strategy_class, fixed, tuple(dims), constraints, options)


def check_size(total: int, limit: int, what: str = "the sweep has") -> None:
    """Refuses a search of more trials than --max-trials allows."""
    if total > limit:
        raise SettingError(
            f"{what} {total:,} trials, more than --max-trials {limit:,}; vary fewer values or give a larger --max-trials"
        )
