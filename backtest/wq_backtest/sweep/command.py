"""One parameter sweep: its options checked, its journal open, its trials run, ranked and written out.

The command line (wq_backtest.cli.sweep) parses the options into a SearchSpec
(sweep.spec) and hands it here; run_sweep (python_api.py) makes one of its
keywords, without an output folder.
"""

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
from ..data.market_data import MarketData, first_index_at, trading_days
from ..errors import SettingError, names_note, output_error
from ..output import ownership
from ..output.html_report import LIBRARY, copy_digest, library_digest, share_library
from ..output.progress import SweepProgress
from ..results.record import run_backtest
from ..results.run_warnings import MIN_TEST_DAYS, short_period_text
from ..run.config import BacktestConfig
from ..run.period import period_end_index, period_start_index
from . import outputs
from .aside import ChartHelper
from .heatmap import heatmap_png, prepare_heatmap
from .journal import BackgroundFingerprint, Journal, check_journal_file
from .objectives import better, direction, violation
from .overfit import SweepOverfitting, assess
from .records import Phase, TrialOutcome, TrialRecord
from .runners import DaskRunner, LocalRunner, drop_warm_dask, probe, warm_dask
from .searching import (
    DEFAULT_TARGET,
    DEFAULT_TPE_TRIALS,
    best_of,
    pending_tasks,
    run_search,
    run_tasks,
)
from .side_by_side import run_side_by_side
from .space import Dimension
from .spec import DEFAULT_MAX_TRIALS, SearchSpec, check_size, check_spec, check_target, summary_figures
from .trial import Task, TrialPlan
from .trial_pages import TrialPages, page_title

NAME = "wq-backtest sweep"  # how messages name the command
__all__ = [
    "DEFAULT_MAX_TRIALS",
    "DEFAULT_TARGET",
    "DEFAULT_TPE_TRIALS",
    "NAME",
    "Sweep",
    "check_target",
    "summary_figures",
]
HOLDOUT_TOP = 10
SEARCH_NAMES = {"grid": "grid", "random": "random search", "tpe": "TPE", "cmaes": "CMA-ES", "nsga2": "NSGA-II"}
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
    spec: SearchSpec,
    config: BacktestConfig,
    fixed: Mapping[str, Any],
    dims: Sequence[Dimension],
    split: datetime | None,
    data_format: DataFormat | None = None,
) -> dict[str, Any]:
    """The options that hold for every trial, as the journal records them."""
    record: dict[str, Any] = {
        "strategy": spec.strategy,
        "config": {
            k: (v if v is None or isinstance(v, (int, float, str)) else str(v))
            for k, v in dataclasses.asdict(config).items()
        },
        "fixed": fixed,
        "vary": [[d.name, d.spec()] for d in dims],
        "search": spec.search,
        "holdout": spec.holdout,
        "split": None if split is None else split.isoformat(sep=" "),
    }
    if data_format is not None and not data_format.is_plain:  # other read options make other data
        record["data_format"] = data_format.record()
    if spec.search != "grid":
        # What the proposals depend on. TPE keeps the names its journals had before the other samplers.
        prefix = "tpe_" if spec.search == "tpe" else ""
        record[prefix + "seed"] = spec.seed
        record[prefix + "batch"] = spec.batch
        record["target"] = spec.target
        if spec.more_targets:
            record["more_targets"] = list(spec.more_targets)
        if spec.constraints:
            record["constraints"] = list(spec.constraints)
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
    from ..output.html_report import write_report as write_run_report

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


@dataclasses.dataclass(frozen=True)
class Conclusion:
    """Sweep.conclude's: results.csv's columns and rows, the best trial (None: no trial has a target
    within the constraints), the Pareto front's trials best first (None: one target) and the
    overfitting statistics."""

    columns: list[str]
    values: list[list[object]]
    best: TrialRecord | None
    front: list[TrialRecord] | None
    assessment: SweepOverfitting


class Sweep:
    """One sweep command: its options checked, its journal open, its trials run and written out."""

    front: set[str] | None  # the keys of the Pareto front's trials (several targets), once written out

    def __init__(self, spec: SearchSpec, out: TextIO, err: TextIO) -> None:
        """The spec checked (spec.check_spec), then its data loaded and checked, and the output folder
        and the journal claimed; a BacktestError of one line on anything that cannot be run."""
        self.spec = spec
        self.data_format = spec.data.data_format
        self.out = out
        self.err = err
        self.progress: SweepProgress | None = None
        self.ran = 0
        self.pages: TrialPages | None = None  # the best trials' pages the workers write
        self.runner: DaskRunner | LocalRunner | None = None  # the finished trials' runner, its workers ending
        self.heatmap: Callable[[], bytes] | None = None  # heatmap.png being drawn, once the search is over
        checked = check_spec(spec)
        self.constraints = checked.constraints
        self.strategy_class = checked.strategy_class
        self.fixed = checked.fixed
        self.dims = list(checked.dims)
        self.options = checked.options
        # Forked before the data loads, while the driver is one thread: it imports what heatmap.png is
        # drawn with meanwhile, and draws it once the trials are in.
        # A sweep without an output folder (run_sweep's) draws nothing.
        self.charts = ChartHelper(functools.partial(_warm_helper, self.dims)) if spec.out is not None else None
        if self.charts is not None:
            self.library = self.charts.submit(library_digest)  # for the output folder's record, hashed aside
        try:
            self._prepare(spec, err)
        except BaseException:
            self._close_charts(kill=True)
            drop_warm_dask()
            raise
        if self.charts is not None:
            self.charts.settle()

    def _prepare(self, spec: SearchSpec, err: TextIO) -> None:
        """The rest of __init__: the data loaded and checked, the output folder and the journal claimed."""
        self.config = spec.run_config()
        self.data_path = spec.data.file()
        # The journal's record of the file, hashed while it loads; data given from Python may have
        # no file, and is then recorded by its name.
        fingerprint = (
            BackgroundFingerprint(self.data_path) if spec.out is not None or self.data_path.is_file() else None
        )
        try:
            self._load_and_claim(spec, err, fingerprint)
        finally:
            if fingerprint is not None:
                fingerprint.wait()

    def _load_and_claim(self, spec: SearchSpec, err: TextIO, fingerprint: BackgroundFingerprint | None) -> None:
        scheduler = spec.runner.scheduler
        if scheduler is not None:
            warm_dask(scheduler)  # connects, and the workers start their trial processes, while the data loads
        self.data = spec.data.load()
        if self.data.ignored_columns:
            err.write(f"{NAME}: note: ignored columns {names_note(self.data.ignored_columns)} of {self.data.source}\n")
        for note in self.data.notes:
            err.write(f"{NAME}: note: {note}\n")
        self.split = None if spec.holdout is None else _split_moment(self.data, self.config, spec.holdout)
        if spec.holdout is None:
            # A test period that cannot be: one line now.
            begin = period_start_index(self.data.ticks, self.config.start, self.config.history_days)
            period_end_index(self.data.ticks, begin, self.config.end)
        short = [
            (what, days) for what, days in _period_days(self.data, self.config, self.split) if days < MIN_TEST_DAYS
        ]
        self.plan = TrialPlan(spec.strategy, self.config, self.split)
        if scheduler is not None:
            probe(scheduler)  # an address nobody answers at: one line, before the output folder exists
        self.total = self.options.total
        check_size(self.total, spec.max_trials)
        self.assessment: SweepOverfitting | None = None  # of the finished search
        if spec.out is None:  # run_sweep's: a journal and no output folder
            if spec.journal is None:
                raise SettingError("a sweep without an output folder needs a journal")
            journal = spec.journal
            check_journal_file(journal)
        else:
            journal = spec.journal if spec.journal is not None else spec.out / "journal.sqlite"
            check_journal_place(journal, spec.out, self.data_path)
            # Both are checked before either is written to: a refusal leaves every file as it was.
            ownership.check_claim(spec.out, spec.out, OUT_KIND, live=JOURNAL_FILES)
            check_journal_file(journal)
            ownership.claim(spec.out, spec.out, OUT_KIND, live=JOURNAL_FILES)
        self.journal = Journal(journal)
        try:
            self.journal.check_fingerprint(
                fingerprint.result() if fingerprint is not None else {"path": str(self.data_path)},
                _options_record(spec, self.config, self.fixed, self.dims, self.split, self.data_format),
            )
        except BaseException:
            self.journal.close()
            raise
        for what, days in short:  # after every refusal, so that a refused command prints one line
            err.write(f"{NAME}: warning: {short_period_text(what, days)}\n")

    def full_setting(self, varied: Mapping[str, Any]) -> dict[str, Any]:
        return {**self.fixed, **varied}

    def _runner(self) -> DaskRunner | LocalRunner:
        if self.spec.runner.scheduler:
            if self.charts is not None and not self.charts.running:
                warm_charts(self.dims)  # nothing is forked here
            return DaskRunner(self.plan, self.data, self.spec.runner.scheduler, warn=self._warn)
        workers = self.spec.runner.workers or available_cores()
        loader = self.spec.data.loader()
        runner = LocalRunner(
            self.plan,
            self.data,
            self.data_path,
            workers,
            loader,
            warn=self._warn,
            size_hint=max(
                self.spec.batch if self.spec.search != "grid" else 1, HOLDOUT_TOP if self.split is not None else 1
            ),
            before_fork=charts_warmed,
            on_started=None if self._charts_busy() else functools.partial(warm_charts, self.dims),
        )
        if runner.start_method != "fork" and not self._charts_busy():
            warm_charts(self.dims)  # spawned workers inherit no thread
        count = self.spec.reports
        if count > 0:
            self.pages = TrialPages(
                count,
                self.spec.target,
                self.constraints,
                [d.name for d in self.dims],
                self.spec.strategy,
                self.spec.data.label(),
                multiprocessing.get_context(runner.start_method),
                known=self.journal.results(Phase.SEARCH).values(),
            )
            runner.pages = self.pages
        return runner

    def _charts_busy(self) -> bool:
        """Whether nothing needs warming in this process: the chart helper runs, or nothing is drawn."""
        return self.charts is None or self.charts.running

    def _close_charts(self, kill: bool = False) -> None:
        if self.charts is not None:
            self.charts.close(kill=kill)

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
                if value is not None and (progress.best is None or better(self.spec.target, value, progress.best)):
                    progress.best = value
                progress(progress.last[0] + 1, progress.last[1])

        run_tasks(self.journal, runner, tasks, varied_of, on_outcome)

    def _search_progress(self, progress: SweepProgress | None) -> Callable[[TrialOutcome, bool], None]:
        def on_outcome(outcome: TrialOutcome, new: bool) -> None:
            if new:
                self.ran += 1
            if progress is not None:
                value = self._feasible_value(outcome)
                if value is not None and (progress.best is None or better(self.spec.target, value, progress.best)):
                    progress.best = value
                progress(progress.last[0] + 1, progress.last[1])

        return on_outcome

    def _feasible_value(self, row: TrialRecord | TrialOutcome) -> float | None:
        """The row's target for the progress bar's best: None outside a constraint, which can never be best."""
        return outputs.target_value(row, self.spec.target) if violation(row, self.constraints) == 0 else None

    def _progress(self, label: str, done: int, total: int, best: float | None = None) -> SweepProgress | None:
        if not self.spec.progress:
            return None
        bar = SweepProgress(self.spec.target, already=done, stream=self.err)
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
            self._close_charts(kill=True)
            raise
        # The workers end (the last pages they write among them) while the driver writes the files
        # that need no page; write() waits for them before it takes the pages.
        runner.stop()
        self.runner = runner
        return result

    def close(self, kill: bool = False) -> None:
        """Ends what run() left running, for a sweep that writes no files (run_sweep's): the runner's
        workers (killed when ``kill``), and the journal."""
        self._end_runner(kill=kill)
        self._drop_pages()
        self._close_charts(kill=True)
        self.journal.close()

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
        best = (min if direction(self.spec.target) == "minimize" else max)(values, default=None)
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
        if self.charts is not None:
            self.heatmap = self.charts.submit(heatmap_png, ranked, self.dims, self.spec.target)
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
        spec = self.spec
        folder = spec.out
        assert folder is not None  # a sweep without an output folder ends by close()
        try:
            reported = self._reported(ranked)
            names = OUTPUT_FILES + tuple(self._trial_report_name(r) for r in reported)
            with ownership.Rewriting(
                folder, OUT_KIND, names, live=JOURNAL_FILES, shown_as=spec.out, kept=", the trials are in the journal"
            ) as rewriting:
                files, best = self._write_files(rewriting, ranked, holdout, reported)
        except OSError as exc:
            raise output_error(exc, folder) from None
        finally:
            self._end_runner(kill=True)  # when the files were not all written; else it has ended already
            self._drop_pages()
            self._close_charts(kill=True)  # the same
        self._print(ranked, holdout, files, best)

    def _write_files(
        self,
        rewriting: ownership.Rewriting,
        ranked: list[TrialRecord],
        holdout: Mapping[str, TrialRecord],
        reported: Sequence[TrialRecord],
    ) -> tuple[dict[str, Path | str], TrialRecord | None]:
        spec = self.spec
        folder = rewriting.folder
        assert self.charts is not None  # a sweep with an output folder
        charts = self.charts
        heatmap = self.heatmap or charts.submit(heatmap_png, ranked, self.dims, spec.target)
        found = self.conclude(ranked, holdout)
        best = found.best
        files: dict[str, Path | str] = {
            "results": outputs.write_results(folder / "results.csv", found.columns, found.values)
        }
        if best is not None:
            files["best setting"] = outputs.write_best(folder / "best.json", self.full_setting(best.setting))
        files["overfitting"] = outputs.write_overfitting(folder / "overfitting.json", found.assessment)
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
            spec.target,
            holdout if self.split is not None else None,
            self._heading(),
            self._notes(ranked),
            overfitting=self.assessment,
            facts=self._facts(),
            history=spec.search != "grid",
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
        charts.close()
        if links:
            files["trial reports"] = ", ".join(p.name for p in links.values())
        return files, best

    def conclude(self, ranked: list[TrialRecord], holdout: Mapping[str, TrialRecord]) -> "Conclusion":
        """What the finished trials come to: results.csv's table, the best trial, the Pareto front of
        several targets and the overfitting statistics; kept on the sweep for the printout."""
        targets = self.options.targets
        self.front = outputs.pareto_keys(ranked, targets, self.constraints) if len(targets) > 1 else None
        columns, values = outputs.table(
            ranked, self.dims, holdout if self.split is not None else None, self.constraints, self.front
        )
        best = best_of(ranked, self.spec.target, self.constraints)
        self.assessment = assess(ranked, self.journal.daily_returns(Phase.SEARCH), None if best is None else best.key)
        return Conclusion(columns, values, best, self._front_rows(ranked), self.assessment)

    def _print(
        self,
        ranked: Sequence[TrialRecord],
        holdout: Mapping[str, TrialRecord],
        files: Mapping[str, Path | str],
        best: TrialRecord | None,
    ) -> None:
        spec, out = self.spec, self.out
        failed = sum(1 for r in ranked if not r.done)
        out.write(
            f"{self._heading()}: {len(ranked)} trial(s), {self.ran} run now, "
            f"{len(ranked) - self.ran} from the journal, {failed} failed\n"
        )
        if best is None and self.constraints:
            out.write(f"no trial has a {spec.target} within the constraints; nothing to call best\n")
        elif best is None:
            out.write(f"no trial has a {spec.target}; nothing to call best\n")
        else:
            value = outputs.target_value(best, spec.target)
            out.write(
                f"best {spec.target} {value:.6g}: {json.dumps(self.full_setting(best.setting), ensure_ascii=False)}\n"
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
        source = self.spec.data.label()
        how = SEARCH_NAMES[self.spec.search]
        targets = self.options.targets
        aim = f"target {targets[0]}" if len(targets) == 1 else f"targets {', '.join(targets)}"
        return f"{self.strategy_class.__name__} on {source}: {how} over {', '.join(d.name for d in self.dims)}, {aim}"

    def _facts(self) -> list[tuple[str, Mapping[str, Any]]]:
        """What held for every trial, as the report's tables: the fixed setting and the run options."""
        varied = ", ".join(f"{d.name} = {d.spec()}" for d in self.dims)
        search = (
            "grid"
            if self.spec.search == "grid"
            else f"{SEARCH_NAMES[self.spec.search]}, {self.total} trials, seed {self.spec.seed}, batch {self.spec.batch}"
        )
        config = _options_record(self.spec, self.config, self.fixed, self.dims, self.split)["config"]
        return [
            ("searched", {"varied": varied, "search": search, "target": self.spec.target, "trials": self.total}),
            ("fixed setting", self.fixed or {"(none)": "the strategy's defaults"}),
            ("options", config),
        ]

    def _reported(self, ranked: Iterable[TrialRecord]) -> list[TrialRecord]:
        """The trials that get a report of their own: the best --reports that finished."""
        return [r for r in ranked if r.done][: self.spec.reports]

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
            name = page_title(self.spec.strategy, row.setting)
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
                        self.spec.data.label(),
                        library,
                    )
                )
        run_side_by_side(again, self.spec.runner.workers or available_cores())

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
        figures = [self.spec.target]
        if self.split is not None and self.spec.target != "total_net_pnl":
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
