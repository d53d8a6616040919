"""One parameter sweep: its options checked, its journal open, its trials run, ranked and written out.

The command line (wq_backtest.cli.sweep) parses the options and hands them here
together with how to turn them into the run's BacktestConfig, its market data
and the label the output gives the data.
"""

import argparse
import dataclasses
import functools
import hashlib
import json
import multiprocessing
import os
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from datetime import datetime
from pathlib import Path
from typing import Any, TextIO

from ..data.adapter import DataFormat
from ..data.loader import load_market_data
from ..data.market_data import MarketData, first_index_at, trading_days
from ..errors import SettingError, names_note, output_error
from ..output import ownership
from ..output.pages.library import LIBRARY, copy_digest, library_digest, share_library
from ..output.progress import SweepProgress
from ..results.record import run_backtest
from ..results.run_warnings import MIN_TEST_DAYS, short_period_text
from ..run.config import BacktestConfig
from ..run.period import period_end_index, period_start_index
from ..run.settings import build_setting
from ..run.strategy_loader import load_strategy_class
from . import outputs
from .aside import ChartHelper
from .heatmap import heatmap_png, prepare_heatmap
from .journal import BackgroundFingerprint, Journal, check_journal_file
from .objectives import better, direction, parse_constraint, violation
from .overfit import SweepOverfitting, assess
from .records import Phase, TrialOutcome, TrialRecord
from .runners import DaskRunner, LocalRunner, drop_warm_dask, probe, warm_dask
from .searching import (
    DEFAULT_TARGET,
    DEFAULT_TPE_TRIALS,
    SearchOptions,
    best_of,
    pending_tasks,
    run_search,
    run_tasks,
)
from .side_by_side import run_side_by_side
from .space import Dimension, build_space
from .trial import Task, TrialPlan
from .trial_pages import TrialPages, page_title

NAME = "wq-backtest sweep"  # how messages name the command
__all__ = ["DEFAULT_MAX_TRIALS", "DEFAULT_TARGET", "DEFAULT_TPE_TRIALS", "NAME", "Sweep", "check_target"]
HOLDOUT_TOP = 10
SEARCH_NAMES = {"grid": "grid", "random": "random search", "tpe": "TPE", "cmaes": "CMA-ES", "nsga2": "NSGA-II"}
DEFAULT_MAX_TRIALS = 1_000_000
OUT_KIND = "sweep"
# The charting library is shared by report.html and the best trials' own reports (trial-N.html).
OUTPUT_FILES = ("results.csv", "best.json", "overfitting.json", "heatmap.png", "report.html", LIBRARY)
# The default journal and SQLite's files beside it: they change with every trial, and prove
# themselves by the journal's application id rather than by a hash.
JOURNAL_FILES = ("journal.sqlite", "journal.sqlite-wal", "journal.sqlite-shm", "journal.sqlite-journal")


def available_cores() -> int:
    """The cores this process may run on (fewer than the machine's under a CPU affinity mask)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:
        return os.cpu_count() or 1


def summary_figures() -> tuple[list[str], list[str]]:
    """Names of the numeric figures of summary.json, in order (what --target may name)."""
    import typing

    from ..results.statistics import Summary

    hints = typing.get_type_hints(Summary)
    numeric: list[str] = []
    for field in dataclasses.fields(Summary):
        kind = hints.get(field.name)
        if kind in (str, bool):
            continue
        numeric.append(field.name)
    return numeric, [f.name for f in dataclasses.fields(Summary)]


def check_target(target: str) -> None:
    numeric, every = summary_figures()
    if target in numeric:
        return
    if target in every:
        raise SettingError(f"--target {target}: that figure is not a number to maximise")
    raise SettingError(f"--target {target}: no such figure in summary.json (figures: {', '.join(numeric)})")


def _split_moment(data: MarketData, config: BacktestConfig, fraction: float) -> datetime:
    """The first moment of the holdout part: the last ``fraction`` of the test period, by time.

    When the test period spans several trading days the split moves to the
    start of the trading day it falls in, so that both parts hold whole days.
    """
    begin = period_start_index(data.ticks, config.start, config.history_days)
    times = data.ticks.times[begin : period_end_index(data.ticks, begin, config.end)]
    first, last = times[0], times[-1]
    raw = first + (last - first) * (1 - fraction)
    days = trading_days(times)
    moment = raw
    if len(days) >= 2:
        day = raw.astype("M8[D]")
        if day > days[0]:
            moment = times[first_index_at(times, day)]
    at = first_index_at(times, moment)
    if at <= 0 or at >= len(times):
        raise SettingError(f"--holdout {fraction}: leaves no ticks for the search or for the holdout")
    return times[at].astype("M8[us]").astype(datetime)


def _period_days(data: MarketData, config: BacktestConfig, split: datetime | None) -> list[tuple[str, int]]:
    """[(part, trading days)] of the test period: the whole of it, or the search and the holdout part."""
    begin = period_start_index(data.ticks, config.start, config.history_days)
    times = data.ticks.times[begin : period_end_index(data.ticks, begin, config.end)]
    if split is None:
        return [("test period", len(trading_days(times)))]
    at = first_index_at(times, split)
    return [("search part", len(trading_days(times[:at]))), ("holdout part", len(trading_days(times[at:])))]


def verdict(ranked: Sequence[TrialRecord], err: TextIO) -> int:
    """The exit status of a sweep whose trials are ``ranked``, with a line on failed and idle trials.

    Every trial failed: 3, as a single run whose strategy fails. Some failed, or
    sent no order: a warning, and 0.
    """
    failed = [r for r in ranked if not r.done]
    if ranked and len(failed) == len(ranked):
        err.write(f"{NAME}: error: every trial failed ({len(ranked)} of {len(ranked)}); the first: {failed[0].error}\n")
        return 3
    if failed:
        err.write(
            f"{NAME}: warning: {len(failed)} of {len(ranked)} trials failed (their errors are in results.csv); "
            f"the first: {failed[0].error}\n"
        )
    idle = [r for r in ranked if r.done and (r.figures or {}).get("orders") == 0]
    if idle:
        err.write(
            f"{NAME}: warning: {len(idle)} of {len(ranked)} trials sent no order, so their figures are "
            "those of doing nothing\n"
        )
    return 0


def _options_record(
    args: argparse.Namespace,
    config: BacktestConfig,
    fixed: Mapping[str, Any],
    dims: Sequence[Dimension],
    split: datetime | None,
    data_format: DataFormat | None = None,
) -> dict[str, Any]:
    """The options that hold for every trial, as the journal records them."""
    record: dict[str, Any] = {
        "strategy": args.strategy,
        "config": {
            k: (v if v is None or isinstance(v, (int, float, str)) else str(v))
            for k, v in dataclasses.asdict(config).items()
        },
        "fixed": fixed,
        "vary": [[d.name, d.spec()] for d in dims],
        "search": args.search,
        "holdout": args.holdout,
        "split": None if split is None else split.isoformat(sep=" "),
    }
    if data_format is not None and not data_format.is_plain:  # other read options make other data
        record["data_format"] = data_format.record()
    if args.search != "grid":
        # What the proposals depend on. TPE keeps the names its journals had before the other samplers.
        prefix = "tpe_" if args.search == "tpe" else ""
        record[prefix + "seed"] = args.seed
        record[prefix + "batch"] = args.batch
        record["target"] = args.target
        if args.more_targets:
            record["more_targets"] = list(args.more_targets)
        if args.constraints:
            record["constraints"] = list(args.constraints)
    return record


def _write_trial_page(
    strategy_class: type,
    setting: Mapping[str, Any],
    data: MarketData,
    config: BacktestConfig,
    target: Path,
    title: str,
    label: str,
    library: Path,
) -> Path:
    """A trial run again exactly as it ran (same setting, data and options), and its page written."""
    from ..output.pages.report import write_report as write_run_report

    result = run_backtest(strategy_class, setting, data, config)
    return write_run_report(result, target, strategy=title, data=label, library=library)


def check_journal_place(journal: Path, out: Path, data: Path) -> None:
    """Refuses, in one line, a --journal that is the --data file, or a file in the output folder
    other than its own journal.sqlite: a name the sweep writes there (results.csv, ...) would be
    written over the journal, and any other name would make the folder one the next sweep refuses
    (its record accounts for the sweep's own files only)."""
    where = journal.resolve()
    if where == data.resolve():
        raise SettingError(f"--journal {journal} is the --data file; give another --journal")
    folder = out.resolve()
    if folder in where.parents and where != folder / JOURNAL_FILES[0]:
        raise SettingError(
            f"--journal {journal} is inside the output folder {out}, where the sweep writes its own "
            f"files; give a --journal outside it, or none for {out / JOURNAL_FILES[0]}"
        )


_warming: threading.Thread | None = None


def _warm_heatmap(dims: Sequence[Dimension]) -> None:
    try:
        prepare_heatmap(dims)
    except Exception:  # noqa: BLE001 (drawing the heatmap imports again and reports what fails)
        pass


def _warm_helper(dims: Sequence[Dimension], pending: Callable[[], bool]) -> None:
    """What the chart helper does while the trials run: imports what heatmap.png is drawn with and
    loads its fonts (``pending``: whether the job waits already; warming takes a moment either way)."""
    del pending
    _warm_heatmap(dims)


def warm_charts(dims: Sequence[Dimension]) -> None:
    """Starts importing what heatmap.png is drawn with in a thread of its own, once, while the trials
    run, when no helper process draws it. The local workers are forked first, from a driver of one
    thread; charts_warmed() waits for the thread, and runs before any later fork (a pool rebuilt
    after a worker died), so that no worker is forked while the import holds its locks."""
    global _warming
    if _warming is None:
        _warming = threading.Thread(target=_warm_heatmap, args=(dims,), name="chart-import", daemon=True)
        _warming.start()


def charts_warmed() -> None:
    if _warming is not None:
        _warming.join()


class Sweep:
    """One sweep command: its options checked, its journal open, its trials run and written out."""

    front: set[str] | None  # the keys of the Pareto front's trials (several targets), once written out

    def __init__(
        self,
        args: argparse.Namespace,
        out: TextIO,
        err: TextIO,
        *,
        config_of: Callable[[argparse.Namespace], BacktestConfig],
        load_data: Callable[[argparse.Namespace], MarketData],
        label: Callable[[argparse.Namespace], str],
        data_path_of: Callable[[argparse.Namespace], Path],
        data_format: DataFormat | None = None,
    ) -> None:
        """``config_of``, ``data_path_of``, ``load_data`` and ``label`` read the run options, the data
        file, the data options and the data's name from ``args``; they are called in that order, after
        the sweep's own checks. ``load_data`` loads the file ``data_path_of`` names. ``data_format``
        is how that file is laid out (the adapter's options), for workers that load it themselves and
        for the journal's record of the options."""
        self.args = args
        self.data_format = data_format or DataFormat()
        self.label = label
        self.out = out
        self.err = err
        self.progress: SweepProgress | None = None
        self.ran = 0
        self.pages: TrialPages | None = None  # the best trials' pages the workers write
        self.runner: DaskRunner | LocalRunner | None = None  # the finished trials' runner, its workers ending
        self.heatmap: Callable[[], bytes] | None = None  # heatmap.png being drawn, once the search is over
        if args.search == "grid" and args.trials is not None:
            raise SettingError("--trials is for --search tpe and the other samplers; a grid runs every combination")
        if args.scheduler is not None and args.workers is not None:
            raise SettingError("--workers is for local runs; with --scheduler the cluster's workers run the trials")
        for target in (args.target, *args.more_targets):
            check_target(target)
        if len(set((args.target, *args.more_targets))) < 1 + len(args.more_targets):
            raise SettingError("--target: a figure is named twice")
        numeric, _ = summary_figures()
        self.constraints = tuple(parse_constraint(text, numeric) for text in args.constraints)
        self.strategy_class = load_strategy_class(args.strategy)
        self.fixed = build_setting(self.strategy_class, args.setting, args.assignments)
        self.dims = build_space(args.vary, self.strategy_class, self.fixed)
        self.options = SearchOptions(
            tuple(self.dims),
            self.fixed,
            args.search,
            args.trials,
            args.target,
            seed=args.seed,
            batch=args.batch,
            more_targets=tuple(args.more_targets),
            constraints=self.constraints,
        )
        # Forked before the data loads, while the driver is one thread: it imports what heatmap.png is
        # drawn with meanwhile, and draws it once the trials are in.
        self.charts = ChartHelper(functools.partial(_warm_helper, self.dims))
        self.library = self.charts.submit(library_digest)  # for the output folder's record, hashed aside
        try:
            self._prepare(args, err, config_of, load_data, data_path_of)
        except BaseException:
            self.charts.close(kill=True)
            drop_warm_dask()
            raise
        self.charts.settle()

    def _prepare(
        self,
        args: argparse.Namespace,
        err: TextIO,
        config_of: Callable[[argparse.Namespace], BacktestConfig],
        load_data: Callable[[argparse.Namespace], MarketData],
        data_path_of: Callable[[argparse.Namespace], Path],
    ) -> None:
        """The rest of __init__: the data loaded and checked, the output folder and the journal claimed."""
        self.config = config_of(args)
        self.data_path = data_path_of(args)
        fingerprint = BackgroundFingerprint(self.data_path)  # the journal's record of the file, hashed while it loads
        try:
            self._load_and_claim(args, err, load_data, fingerprint)
        finally:
            fingerprint.wait()

    def _load_and_claim(
        self,
        args: argparse.Namespace,
        err: TextIO,
        load_data: Callable[[argparse.Namespace], MarketData],
        fingerprint: BackgroundFingerprint,
    ) -> None:
        if args.scheduler is not None:
            warm_dask(args.scheduler)  # connects, and the workers start their trial processes, while the data loads
        self.data = load_data(args)
        if self.data.ignored_columns:
            err.write(f"{NAME}: note: ignored columns {names_note(self.data.ignored_columns)} of {self.data.source}\n")
        for note in self.data.notes:
            err.write(f"{NAME}: note: {note}\n")
        self.split = None if args.holdout is None else _split_moment(self.data, self.config, args.holdout)
        if args.holdout is None:
            # A test period that cannot be: one line now.
            begin = period_start_index(self.data.ticks, self.config.start, self.config.history_days)
            period_end_index(self.data.ticks, begin, self.config.end)
        short = [
            (what, days) for what, days in _period_days(self.data, self.config, self.split) if days < MIN_TEST_DAYS
        ]
        self.plan = TrialPlan(args.strategy, self.config, self.split)
        if args.scheduler is not None:
            probe(args.scheduler)  # an address nobody answers at: one line, before the output folder exists
        self.total = self.options.total
        limit = getattr(args, "max_trials", DEFAULT_MAX_TRIALS)
        if self.total > limit:
            raise SettingError(
                f"the sweep has {self.total:,} trials, more than --max-trials {limit:,}; "
                "vary fewer values or give a larger --max-trials"
            )
        self.assessment: SweepOverfitting | None = None  # of the finished search
        journal = args.journal if args.journal is not None else args.out / "journal.sqlite"
        check_journal_place(journal, args.out, self.data_path)
        # Both are checked before either is written to: a refusal leaves every file as it was.
        ownership.check_claim(args.out, args.out, OUT_KIND, live=JOURNAL_FILES)
        check_journal_file(journal)
        ownership.claim(args.out, args.out, OUT_KIND, live=JOURNAL_FILES)
        self.journal = Journal(args.journal if args.journal is not None else args.out / "journal.sqlite")
        try:
            self.journal.check_fingerprint(
                fingerprint.result(),
                _options_record(args, self.config, self.fixed, self.dims, self.split, self.data_format),
            )
        except BaseException:
            self.journal.close()
            raise
        for what, days in short:  # after every refusal, so that a refused command prints one line
            err.write(f"{NAME}: warning: {short_period_text(what, days)}\n")

    def full_setting(self, varied: Mapping[str, Any]) -> dict[str, Any]:
        return {**self.fixed, **varied}

    def _runner(self) -> DaskRunner | LocalRunner:
        if self.args.scheduler:
            if not self.charts.running:
                warm_charts(self.dims)  # nothing is forked here
            return DaskRunner(self.plan, self.data, self.args.scheduler, warn=self._warn)
        workers = self.args.workers or available_cores()
        loader = functools.partial(
            load_market_data,
            cache_dir=self.args.cache_dir,
            use_cache=not self.args.no_cache,
            data_format=self.data_format,
            cache_max_size=self.args.cache_max_size,
        )
        runner = LocalRunner(
            self.plan,
            self.data,
            self.data_path,
            workers,
            loader,
            warn=self._warn,
            size_hint=max(
                self.args.batch if self.args.search != "grid" else 1, HOLDOUT_TOP if self.split is not None else 1
            ),
            before_fork=charts_warmed,
            on_started=None if self.charts.running else functools.partial(warm_charts, self.dims),
        )
        if runner.start_method != "fork" and not self.charts.running:
            warm_charts(self.dims)  # spawned workers inherit no thread
        count = getattr(self.args, "reports", 0)
        if count > 0:
            self.pages = TrialPages(
                count,
                self.args.target,
                self.constraints,
                [d.name for d in self.dims],
                self.args.strategy,
                self.label(self.args),
                multiprocessing.get_context(runner.start_method),
                known=self.journal.results(Phase.SEARCH).values(),
            )
            runner.pages = self.pages
        return runner

    def _warn(self, text: str) -> None:
        if self.progress is not None and self.progress.shown:
            self.err.write("\n")
        self.err.write(text + "\n")
        self.err.flush()

    # ---- running ------------------------------------------------------------

    def _tasks(self, planned: Iterable[tuple[int, dict]], phase: Phase) -> list[Task]:
        return pending_tasks(self.options, self.journal, planned, phase)

    def _run(
        self,
        runner: DaskRunner | LocalRunner,
        tasks: list[Task],
        progress: SweepProgress | None,
        varied_of: Mapping[str, dict],
    ) -> None:
        def on_outcome(outcome: TrialOutcome, new: bool) -> None:
            if new and outcome.phase is Phase.SEARCH:
                self.ran += 1
            if progress is not None:
                value = self._feasible_value(outcome) if outcome.phase is Phase.SEARCH else None
                if value is not None and (progress.best is None or better(self.args.target, value, progress.best)):
                    progress.best = value
                progress(progress.last[0] + 1, progress.last[1])

        run_tasks(self.journal, runner, tasks, varied_of, on_outcome)

    def _search_progress(self, progress: SweepProgress | None) -> Callable[[TrialOutcome, bool], None]:
        def on_outcome(outcome: TrialOutcome, new: bool) -> None:
            if new:
                self.ran += 1
            if progress is not None:
                value = self._feasible_value(outcome)
                if value is not None and (progress.best is None or better(self.args.target, value, progress.best)):
                    progress.best = value
                progress(progress.last[0] + 1, progress.last[1])

        return on_outcome

    def _feasible_value(self, row: TrialRecord | TrialOutcome) -> float | None:
        """The row's target for the progress bar's best: None outside a constraint, which can never be best."""
        return outputs.target_value(row, self.args.target) if violation(row, self.constraints) == 0 else None

    def _progress(self, label: str, done: int, total: int, best: float | None = None) -> SweepProgress | None:
        if self.args.no_progress:
            return None
        bar = SweepProgress(self.args.target, already=done, stream=self.err)
        bar.label = label
        bar.best = best
        bar.last = (done, total)
        return bar

    def run(self) -> tuple[list[TrialRecord], dict[str, TrialRecord]]:
        runner = self._runner()
        try:
            result = self._run_all(runner)
        except BaseException:
            runner.close(kill=True)  # interrupted or failed: no worker goes on with a trial
            self._drop_pages()
            self.charts.close(kill=True)
            raise
        # The workers end (the last pages they write among them) while the driver writes the files
        # that need no page; write() waits for them before it takes the pages.
        runner.stop()
        self.runner = runner
        return result

    def _end_runner(self, kill: bool = False) -> None:
        runner, self.runner = self.runner, None
        if runner is not None:
            runner.close(kill=kill)

    def _drop_pages(self) -> None:
        if self.pages is not None:
            self.pages.close()
            self.pages = None

    def _run_all(self, runner: DaskRunner | LocalRunner) -> tuple[list[TrialRecord], dict[str, TrialRecord]]:
        self.progress = None
        finished = list(self.journal.results(Phase.SEARCH).values())
        values = [v for v in (self._feasible_value(r) for r in finished) if v is not None]
        best = (min if direction(self.args.target) == "minimize" else max)(values, default=None)
        self.progress = self._progress("sweep", len(finished), self.total, best)
        try:
            searched = run_search(self.options, self.journal, runner, self._search_progress(self.progress))
        except BaseException:
            self._stop_progress(Phase.SEARCH)
            raise
        if self.progress is not None:
            self.progress.finish()
        self.total = searched.total
        ranked = searched.ranked
        # Drawn by the chart helper from here, while the holdout trials run and the workers end.
        self.heatmap = self.charts.submit(heatmap_png, ranked, self.dims, self.args.target)
        varied_of = {r.key: r.setting for r in ranked}
        holdout: dict[str, TrialRecord] = {}
        if self.split is not None:
            top = [r for r in ranked if r.done][:HOLDOUT_TOP]
            tasks = self._tasks([(r.number, r.setting) for r in top], Phase.HOLDOUT)
            done = len(top) - len(tasks)
            self.progress = self._progress("holdout", done, len(top))
            try:
                self._run(runner, tasks, self.progress, varied_of)
            except BaseException:
                self._stop_progress(Phase.HOLDOUT)
                raise
            if self.progress is not None:
                self.progress.finish()
            holdout = self.journal.results(Phase.HOLDOUT)
        return ranked, holdout

    def _stop_progress(self, phase: Phase) -> None:
        """The bar of an interrupted or failed phase ends on the count of trials the journal holds: a
        trial committed just before Ctrl-C counts even if its outcome never reached the bar."""
        if self.progress is None:
            return
        try:
            finished: int | None = len(self.journal.results(phase))
        except Exception:  # the journal's own failure is what is being reported: the bar's count will do
            finished = None
        self.progress.stop(finished)

    # ---- output -------------------------------------------------------------

    def write(self, ranked: list[TrialRecord], holdout: Mapping[str, TrialRecord]) -> None:
        charts_warmed()
        args = self.args
        folder = args.out
        try:
            reported = self._reported(ranked)
            names = OUTPUT_FILES + tuple(self._trial_report_name(r) for r in reported)
            with ownership.Rewriting(
                folder, OUT_KIND, names, live=JOURNAL_FILES, shown_as=args.out, kept=", the trials are in the journal"
            ) as rewriting:
                files, best = self._write_files(rewriting, ranked, holdout, reported)
        except OSError as exc:
            raise output_error(exc, folder) from None
        finally:
            self._end_runner(kill=True)  # when the files were not all written; else it has ended already
            self._drop_pages()
            self.charts.close(kill=True)  # the same
        self._print(ranked, holdout, files, best)

    def _write_files(
        self,
        rewriting: ownership.Rewriting,
        ranked: list[TrialRecord],
        holdout: Mapping[str, TrialRecord],
        reported: Sequence[TrialRecord],
    ) -> tuple[dict[str, Path | str], TrialRecord | None]:
        args = self.args
        folder = rewriting.folder
        targets = self.options.targets
        heatmap = self.heatmap or self.charts.submit(heatmap_png, ranked, self.dims, args.target)
        self.front = outputs.pareto_keys(ranked, targets, self.constraints) if len(targets) > 1 else None
        columns, values = outputs.table(
            ranked, self.dims, holdout if self.split is not None else None, self.constraints, self.front
        )
        files: dict[str, Path | str] = {"results": outputs.write_results(folder / "results.csv", columns, values)}
        best = best_of(ranked, args.target, self.constraints)
        if best is not None:
            files["best setting"] = outputs.write_best(folder / "best.json", self.full_setting(best.setting))
        self.assessment = assess(ranked, self.journal.daily_returns(Phase.SEARCH), None if best is None else best.key)
        files["overfitting"] = outputs.write_overfitting(folder / "overfitting.json", self.assessment)
        files["heatmap"] = folder / "heatmap.png"  # in this place of the printout
        library = share_library(folder)
        copied = copy_digest(self.library())
        if copied is not None:
            rewriting.vouch(LIBRARY, *copied)
        # report.html links every reported trial's page under its name, whoever writes the page: it
        # is written while the workers' last pages may still be on their way.
        links = {row.number: folder / self._trial_report_name(row) for row in reported}
        files["report"] = outputs.write_report(
            folder / "report.html",
            ranked,
            self.dims,
            args.target,
            holdout if self.split is not None else None,
            self._heading(),
            self._notes(ranked),
            overfitting=self.assessment,
            facts=self._facts(),
            history=args.search != "grid",
            links=links,
            library=library,
            front=self._front_rows(ranked),
            targets=self.options.targets,
        )
        self._end_runner()  # the pages its workers write are all written once they have ended
        self._trial_reports(reported, folder, library)
        # The files written so far are hashed for the record while the chart helper may still be drawing.
        rewriting.settle(n for n in rewriting.names if n != "heatmap.png" and (folder / n).is_file())
        png = heatmap()
        (folder / "heatmap.png").write_bytes(png)
        rewriting.vouch("heatmap.png", len(png), hashlib.sha256(png).hexdigest())
        self.charts.close()
        if links:
            files["trial reports"] = ", ".join(p.name for p in links.values())
        return files, best

    def _print(
        self,
        ranked: Sequence[TrialRecord],
        holdout: Mapping[str, TrialRecord],
        files: Mapping[str, Path | str],
        best: TrialRecord | None,
    ) -> None:
        args, out = self.args, self.out
        failed = sum(1 for r in ranked if not r.done)
        out.write(
            f"{self._heading()}: {len(ranked)} trial(s), {self.ran} run now, "
            f"{len(ranked) - self.ran} from the journal, {failed} failed\n"
        )
        if best is None and self.constraints:
            out.write(f"no trial has a {args.target} within the constraints; nothing to call best\n")
        elif best is None:
            out.write(f"no trial has a {args.target}; nothing to call best\n")
        else:
            value = outputs.target_value(best, args.target)
            out.write(
                f"best {args.target} {value:.6g}: {json.dumps(self.full_setting(best.setting), ensure_ascii=False)}\n"
            )
        for line in self._top_lines(ranked, holdout):
            out.write(line + "\n")
        if self.constraints:
            outside = sum(1 for r in ranked if r.done and violation(r, self.constraints) > 0)
            out.write(
                f"constraints {', '.join(c.text for c in self.constraints)}: {outside} finished trial(s) outside "
                "(kept in results.csv, feasible=False, never best)\n"
            )
        if self.front is not None:
            out.write(self._front_line(ranked) + "\n")
        for line in self.assessment.lines() if self.assessment is not None else ():  # made by _write_files
            out.write(line + "\n")
        for label, path in files.items():
            out.write(f"{label + ':':<13} {path}\n")
        out.write(f"{'journal:':<13} {self.journal.path}\n")

    def _front_rows(self, ranked: Iterable[TrialRecord]) -> list[TrialRecord] | None:
        """The trials on the Pareto front, best first, or None for a search of one target."""
        if self.front is None:
            return None
        return [r for r in ranked if r.key in self.front]

    def _front_line(self, ranked: Iterable[TrialRecord]) -> str:
        rows = self._front_rows(ranked) or []  # called for a search of several targets only
        aims = ", ".join(f"{t} ({'min' if direction(t) == 'minimize' else 'max'})" for t in self.options.targets)
        return f"Pareto front of {aims}: {len(rows)} trial(s), marked pareto_front in results.csv"

    def _heading(self) -> str:
        source = self.label(self.args)
        how = SEARCH_NAMES[self.args.search]
        targets = self.options.targets
        aim = f"target {targets[0]}" if len(targets) == 1 else f"targets {', '.join(targets)}"
        return f"{self.strategy_class.__name__} on {source}: {how} over {', '.join(d.name for d in self.dims)}, {aim}"

    def _facts(self) -> list[tuple[str, Mapping[str, Any]]]:
        """What held for every trial, as the report's tables: the fixed setting and the run options."""
        varied = ", ".join(f"{d.name} = {d.spec()}" for d in self.dims)
        search = (
            "grid"
            if self.args.search == "grid"
            else f"{SEARCH_NAMES[self.args.search]}, {self.total} trials, seed {self.args.seed}, batch {self.args.batch}"
        )
        config = _options_record(self.args, self.config, self.fixed, self.dims, self.split)["config"]
        return [
            ("searched", {"varied": varied, "search": search, "target": self.args.target, "trials": self.total}),
            ("fixed setting", self.fixed or {"(none)": "the strategy's defaults"}),
            ("options", config),
        ]

    def _reported(self, ranked: Iterable[TrialRecord]) -> list[TrialRecord]:
        """The trials that get a report of their own: the best --reports that finished."""
        return [r for r in ranked if r.done][: getattr(self.args, "reports", 0)]

    @staticmethod
    def _trial_report_name(row: TrialRecord) -> str:
        return f"trial-{row.number + 1}.html"

    def _trial_reports(self, reported: Iterable[TrialRecord], folder: Path, library: Path) -> None:
        """The full report of each trial in ``reported``, beside report.html under _trial_report_name().

        The page a worker wrote from the trial's own run when there is one (trial_pages.py), else
        the trial run again exactly as it ran (same setting, data and options), those side by side
        on the sweep's number of workers (side_by_side.py)."""
        again: list[Callable[[], Path]] = []
        for row in reported:
            target = folder / self._trial_report_name(row)
            name = page_title(self.args.strategy, row.setting)
            if self.pages is None or not self.pages.take(row, name, target):
                again.append(
                    functools.partial(
                        _write_trial_page,
                        self.strategy_class,
                        self.full_setting(row.setting),
                        self.plan.data_for(Phase.SEARCH, self.data),
                        self.plan.config_for(Phase.SEARCH),
                        target,
                        name,
                        self.label(self.args),
                        library,
                    )
                )
        run_side_by_side(again, getattr(self.args, "workers", None) or available_cores())

    def _notes(self, ranked: Sequence[TrialRecord]) -> list[str]:
        notes: list[str] = []
        if self.split is not None:
            notes.append(
                f"The search saw the ticks before {self.split}; the holdout figures of the "
                f"{HOLDOUT_TOP} best trials come from {self.split} to the end of the data."
            )
        return notes

    def _top_lines(
        self, ranked: Sequence[TrialRecord], holdout: Mapping[str, TrialRecord], count: int = 5
    ) -> list[str]:
        """The best trials as a small table; with a holdout, its figures beside the in-sample ones."""
        figures = [self.args.target]
        if self.split is not None and self.args.target != "total_net_pnl":
            figures.append("total_net_pnl")
        names = [d.name for d in self.dims]
        columns = list(figures)
        if self.split is not None:
            columns += [outputs.HOLDOUT_PREFIX + f for f in figures]
        widths = [max(10, len(n)) for n in names] + [max(12, len(c)) for c in columns]
        lines = ["  ".join(f"{c:>{w}}" for c, w in zip(names + columns, widths))]

        def text(row: TrialRecord | None, figure: str) -> str:
            if row is None:
                return ""
            if not row.done:
                return "failed"
            value = outputs.target_value(row, figure)
            return "n/a" if value is None else f"{value:.4g}"

        for row in ranked[:count]:
            cells = [str(row.setting.get(n)) for n in names] + [text(row, f) for f in figures]
            if self.split is not None:
                cells += [text(holdout.get(row.key), f) for f in figures]
            lines.append("  ".join(f"{c:>{w}}" for c, w in zip(cells, widths)))
        return lines
