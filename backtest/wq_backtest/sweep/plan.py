"""A sweep planned: its spec checked, its data loaded and checked, its output folder and journal claimed.

The first of a sweep's three stages (plan.py, execute.py, write.py): SweepPlan
holds what every trial shares, and the journal the trials are committed to.
A refusal here is one line, before any trial runs and before any file is
written; the output folder is claimed only once everything else is checked.
"""

import dataclasses
import functools
import os
import threading
from collections.abc import Callable, Mapping, Sequence
from datetime import datetime
from pathlib import Path
from typing import Any, TextIO

from ..data.adapter import DataFormat
from ..data.market_data import MarketData, first_index_at, trading_days
from ..errors import SettingError, names_note
from ..output import ownership
from ..output.pages.library import LIBRARY, library_digest
from ..results.run_warnings import MIN_TEST_DAYS, short_period_text
from ..run.config import BacktestConfig
from ..run.period import period_end_index, period_start_index
from .chart_helper import ChartHelper
from .dask_runner import drop_warm_dask, probe, warm_dask
from .heatmap import prepare_heatmap
from .journal import BackgroundFingerprint, Journal, check_journal_file
from .space import Dimension
from .spec import SearchSpec, check_size, check_spec
from .sweep_overfitting import SweepOverfitting
from .trial import TrialPlan

NAME = "wq-backtest sweep"  # how messages name the command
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


def journal_record(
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


class SweepPlan:
    """One sweep's plan: its spec checked, its data loaded, its journal open."""

    def __init__(self, spec: SearchSpec, out: TextIO, err: TextIO) -> None:
        """The search checked (check_spec), then its data loaded and checked, and the output folder
        and the journal claimed; a BacktestError of one line on anything that cannot be run."""
        self.spec = spec
        self.data_format = spec.data.data_format
        self.out = out
        self.err = err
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
                journal_record(spec, self.config, self.fixed, self.dims, self.split, self.data_format),
            )
        except BaseException:
            self.journal.close()
            raise
        for what, days in short:  # after every refusal, so that a refused command prints one line
            err.write(f"{NAME}: warning: {short_period_text(what, days)}\n")

    def full_setting(self, varied: Mapping[str, Any]) -> dict[str, Any]:
        return {**self.fixed, **varied}

    def _charts_busy(self) -> bool:
        """Whether nothing needs warming in this process: the chart helper runs, or nothing is drawn."""
        return self.charts is None or self.charts.running

    def _close_charts(self, kill: bool = False) -> None:
        if self.charts is not None:
            self.charts.close(kill=kill)
