"""wq-backtest sweep: many backtests of one strategy over a set of settings, journaled and resumable.

    wq-backtest sweep [--data FILE] [--vary NAME=SPEC]... [--set NAME=VALUE]... [--setting FILE.json]
                      [--search grid|random|tpe|cmaes|nsga2] [--trials N] [--seed N] [--batch N]
                      [--target STAT]... [--constraint 'STAT>=NUMBER']... [--workers N]
                      [--scheduler ADDRESS] [--journal FILE] [--holdout FRACTION] [--out DIR]
                      [--no-progress] [contract, cost and period options of wq-backtest]

SPEC is A:B (integers A to B inclusive), A:B:STEP (floats when one of the
three is), A~B (every float between: for the samplers), or V1,V2,...
(integers, floats or texts). Without --vary it sweeps WQ1=3:6 by WQ2=8,12,16.
Several --target options search all of them at once (grid, random, tpe,
nsga2) and mark their Pareto front; each is maximised, minimised or driven
toward zero as the figures table says (results/figures.py; --help lists
them by direction, docs/figures.md defines each). Without
--data it runs on the long default data set (63 trading days, generated into
the cache at first use; the single run's default is the quick six-day set).
Every finished trial is committed to the journal at once; the same command
again resumes and runs only the trials not finished yet. With eight test days
or more it prints the deflated Sharpe ratio of the best trial and the
probability of backtest overfitting of the whole sweep.
"""

import argparse
import functools
from collections.abc import Sequence
from pathlib import Path
from typing import Any, TextIO

from ..sweep.command import DEFAULT_MAX_TRIALS, DEFAULT_TARGET, DEFAULT_TPE_TRIALS, NAME, Sweep, verdict
from ..sweep.proposals import DEFAULT_BATCH, DEFAULT_SEED
from ..sweep.search_run import METHODS
from ..sweep.space import DEFAULT_VARY
from ..sweep.spec import DataSource, RunnerSpec, SearchSpec
from .help_text import add_version_option, sweep_epilog, wants_help
from .options import (
    HelpFormatter,
    add_long_data_options,
    add_output_options,
    add_run_options,
    add_strategy_options,
    config_from_args,
    data_format_from_args,
)


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a fraction between 0 and 1 (exclusive)")
    return value


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is below 1")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is below 0")
    return value


class _Targets(argparse.Action):
    """--target, repeatable: the first one is ``target`` (ranks the trials), the others ``more_targets``."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: "str | Sequence[Any] | None",
        option_string: str | None = None,
    ) -> None:
        if not getattr(namespace, "_target_given", False):
            namespace._target_given = True
            namespace.target = values
        else:
            namespace.more_targets = [*namespace.more_targets, values]


def add_search_options(p: argparse.ArgumentParser) -> None:
    """The data, the strategy and what a search varies, samples, maximises and runs on: the sweep's and
    the walk-forward's."""
    add_long_data_options(p)
    add_strategy_options(
        p, set_help="fixed strategy parameter (repeatable)", setting_help="fixed strategy parameters as a JSON object"
    )
    g = p.add_argument_group("the search")
    g.add_argument(
        "--vary",
        action="append",
        default=[],
        metavar="NAME=SPEC",
        help=f"parameter to vary (repeatable): A:B, A:B:STEP or V1,V2,...; default {' '.join(DEFAULT_VARY)}",
    )
    g.add_argument(
        "--search",
        choices=METHODS,
        default="grid",
        help="grid: every combination; random, tpe (Optuna's TPE), cmaes (CMA-ES, ranges only), nsga2 (Optuna's "
        "NSGA-II): --trials settings chosen by that sampler",
    )
    g.add_argument(
        "--trials",
        type=positive,
        metavar="N",
        help=f"trials of a sampler's search (default {DEFAULT_TPE_TRIALS}, at most the grid's size)",
    )
    p.add_argument(
        "--seed",
        type=_count,
        default=DEFAULT_SEED,
        metavar="N",
        help=f"seed of a sampler, any whole number from 0 (trial k is seeded with N + k modulo 2**32; default {DEFAULT_SEED})",
    )
    p.add_argument(
        "--batch",
        type=positive,
        default=DEFAULT_BATCH,
        metavar="N",
        help=f"a sampler proposes trial k from the results of trials 0..k-N, so up to N run at once and a trial starts "
        f"as soon as the one N before it has finished (default {DEFAULT_BATCH}; cmaes: generations of N); the "
        "proposals depend on it, never on --workers",
    )
    p.set_defaults(more_targets=[])
    p.add_argument(
        "--target",
        action=_Targets,
        default=DEFAULT_TARGET,
        metavar="STAT",
        help="summary.json figure to optimise (repeatable: several are searched at once; the first ranks the trials)",
    )
    p.add_argument(
        "--constraint",
        dest="constraints",
        action="append",
        default=[],
        metavar="'STAT>=NUMBER'",
        help="a figure's bound (>=, <=, >, <, ==, !=) the best trial must keep; trials outside it are kept, "
        "never best (repeatable)",
    )
    g.add_argument(
        "--max-trials",
        type=positive,
        default=DEFAULT_MAX_TRIALS,
        metavar="N",
        help="refuse a sweep of more trials than this, before anything is planned",
    )
    g.add_argument("--workers", type=positive, metavar="N", help="local worker processes (default: the cores)")
    g.add_argument(
        "--scheduler", metavar="ADDRESS", help="run the trials on the Dask cluster of this scheduler (tcp://HOST:PORT)"
    )


def add_parser(
    commands: "argparse._SubParsersAction[Any]", argv: Sequence[str] | None = None
) -> argparse.ArgumentParser:
    """The sweep command's parser; ``argv`` is looked at only for --help (the strategy's parameters, the
    --target figures)."""
    p = commands.add_parser(
        "sweep",
        prog=NAME,
        help="a parameter sweep (wq-backtest sweep --help)",
        description=__doc__.split("\n")[0],
        epilog=sweep_epilog(argv) if wants_help(argv) else None,
        formatter_class=HelpFormatter,
    )
    add_version_option(p)
    add_search_options(p)
    g = p.add_argument_group("the sweep")
    g.add_argument("--journal", type=Path, metavar="FILE", help="SQLite journal (default DIR/journal.sqlite)")
    g.add_argument(
        "--holdout",
        type=_fraction,
        metavar="FRACTION",
        help="keep the last FRACTION of the test period out of the search; the ten best trials are then run on it",
    )
    add_run_options(p)
    outputs = add_output_options(p, "sweep-out")
    outputs.add_argument(
        "--reports",
        type=_count,
        default=5,
        metavar="N",
        help="write the full report of the N best trials (DIR/trial-NUMBER.html), linked from report.html; 0: none",
    )
    p.set_defaults(command=run)
    return p


def spec_from_args(args: argparse.Namespace) -> SearchSpec:
    """The SearchSpec of parsed sweep options (and of a walk-forward's, whose search is the same)."""
    return SearchSpec(
        strategy=args.strategy,
        data=DataSource(
            path=args.data,
            data_format=data_format_from_args(args),
            cache_dir=args.cache_dir,
            use_cache=not args.no_cache,
            cache_max_size=args.cache_max_size,
        ),
        vary=tuple(args.vary),
        setting_file=args.setting,
        assignments=tuple(args.assignments),
        # Made once the search's own options are checked, so that those are refused first.
        config=functools.partial(config_from_args, args),
        targets=(args.target, *args.more_targets),
        constraints=tuple(args.constraints),
        search=args.search,
        trials=args.trials,
        seed=args.seed,
        batch=args.batch,
        holdout=getattr(args, "holdout", None),
        reports=getattr(args, "reports", 0),
        runner=RunnerSpec(workers=args.workers, scheduler=args.scheduler),
        max_trials=args.max_trials,
        out=args.out,
        journal=args.journal,
        progress=not args.no_progress,
    )


def make_sweep(args: argparse.Namespace, out: TextIO, err: TextIO) -> Sweep:
    """The sweep of parsed options; raises BacktestError on a setting that cannot be run."""
    return Sweep(spec_from_args(args), out, err)


def run(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    sweep = make_sweep(args, out, err)
    try:
        ranked, holdout = sweep.run()
        sweep.write(ranked, holdout)
    finally:
        sweep.journal.close()
    return verdict(ranked, err)
