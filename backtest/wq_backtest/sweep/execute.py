"""A sweep executed: its trials run on the local pool or a Dask cluster, journaled as they finish.

The second stage (after plan.py): the runner chosen, the search run (and the
holdout's trials), the progress bar kept; an interrupted or failed run leaves
no worker running.
"""

import functools
import multiprocessing
from collections.abc import Callable, Iterable, Mapping
from typing import TextIO

from ..output.progress import SweepProgress
from ..results.figures import score
from . import ranking
from .dask_runner import DaskRunner
from .heatmap import heatmap_png
from .local_pool import InProcessRunner, LocalRunner, spawned_workers_cannot_import
from .objectives import better, violation
from .plan import HOLDOUT_TOP, SweepPlan, available_cores, charts_warmed, warm_charts
from .search_run import (
    pending_tasks,
    run_search,
    run_tasks,
)
from .spec import SearchSpec
from .trial import Task
from .trial_pages import TrialPages
from .trial_records import Phase, TrialOutcome, TrialRecord


class SweepExecution(SweepPlan):
    """A planned sweep that runs its trials: run() once, then write() (write.py) or close()."""

    def __init__(self, spec: SearchSpec, out: TextIO, err: TextIO) -> None:
        self.progress: SweepProgress | None = None
        self.ran = 0
        self.pages: TrialPages | None = None  # the best trials' pages the workers write
        self.runner: DaskRunner | LocalRunner | InProcessRunner | None = (
            None  # the finished trials' runner, its workers ending
        )
        self.heatmap: Callable[[], bytes] | None = None  # heatmap.png being drawn, once the search is over
        super().__init__(spec, out, err)

    def _runner(self) -> DaskRunner | LocalRunner | InProcessRunner:
        if self.spec.runner.scheduler:
            if self.charts is not None and not self.charts.running:
                warm_charts(self.dims)  # nothing is forked here
            return DaskRunner(self.plan, self.data, self.spec.runner.scheduler, warn=self._warn)
        if spawned_workers_cannot_import(self.spec.strategy):
            self._warn(
                f"wq-backtest sweep: note: {self.spec.strategy} is defined in __main__, which worker "
                "processes started fresh cannot import (this process runs other threads, so it cannot "
                "fork them); its trials run here, one at a time"
            )
            return InProcessRunner(self.plan, self.data)
        workers = self.spec.runner.workers or available_cores()
        loader = self.spec.data.loader()
        runner = LocalRunner(
            self.plan,
            self.data,
            # Data given from Python may have been read in a layout the file does not say, or have no
            # file: a spawned worker is sent it rather than loading the file.
            None if self.spec.data.loaded is not None else self.data_path,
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

    def _warn(self, text: str) -> None:
        if self.progress is not None and self.progress.shown:
            self.err.write("\n")
        self.err.write(text + "\n")
        self.err.flush()

    def _tasks(self, planned: Iterable[tuple[int, dict]], phase: Phase) -> list[Task]:
        return pending_tasks(self.options, self.journal, planned, phase)

    def _run(
        self,
        runner: DaskRunner | LocalRunner | InProcessRunner,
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
        return ranking.target_value(row, self.spec.target) if violation(row, self.constraints) == 0 else None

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

    def _run_all(
        self, runner: DaskRunner | LocalRunner | InProcessRunner
    ) -> tuple[list[TrialRecord], dict[str, TrialRecord]]:
        self.progress = None
        finished = list(self.journal.results(Phase.SEARCH).values())
        values = [v for v in (self._feasible_value(r) for r in finished) if v is not None]
        best = max(values, key=lambda v: score(self.spec.target, v), default=None)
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
