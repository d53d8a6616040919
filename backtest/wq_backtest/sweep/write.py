"""A sweep written out: what its trials come to, the output folder's files, and the printout.

The last stage (after plan.py and execute.py): results.csv, best.json,
overfitting.json, heatmap.png, report.html and the best trials' pages, and the
lines the command prints; verdict() gives its exit status.
"""

import dataclasses
import functools
import hashlib
import json
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any, TextIO

from ..data.market_data import MarketData
from ..errors import output_error
from ..output import ownership
from ..output.pages.library import LIBRARY, copy_digest, share_library
from ..results.figures import aim_of
from ..results.record import run_backtest
from ..run.config import BacktestConfig
from . import ranking, sweep_files
from .execute import SweepExecution
from .heatmap import heatmap_png
from .objectives import violation
from .plan import (
    HOLDOUT_TOP,
    JOURNAL_FILES,
    NAME,
    OUT_KIND,
    OUTPUT_FILES,
    SEARCH_NAMES,
    available_cores,
    charts_warmed,
    journal_record,
)
from .search_run import (
    best_of,
)
from .side_by_side import run_side_by_side
from .sweep_overfitting import SweepOverfitting, assess
from .trial_pages import page_title
from .trial_records import Phase, TrialRecord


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


class Sweep(SweepExecution):
    """One sweep command: its options checked, its journal open, its trials run and written out."""

    front: set[str] | None  # the keys of the Pareto front's trials (several targets), once written out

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
            "results": sweep_files.write_results(folder / "results.csv", found.columns, found.values)
        }
        if best is not None:
            files["best setting"] = sweep_files.write_best(folder / "best.json", self.full_setting(best.setting))
        files["overfitting"] = sweep_files.write_overfitting(folder / "overfitting.json", found.assessment)
        files["heatmap"] = folder / "heatmap.png"  # in this place of the printout
        library = share_library(folder)
        copied = copy_digest(self.library())
        if copied is not None:
            rewriting.vouch(LIBRARY, *copied)
        # report.html links every reported trial's page under its name, whoever writes the page: it
        # is written while the workers' last pages may still be on their way.
        links = {row.number: folder / self._trial_report_name(row) for row in reported}
        files["report"] = sweep_files.write_report(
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
        self.front = ranking.pareto_keys(ranked, targets, self.constraints) if len(targets) > 1 else None
        columns, values = ranking.table(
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
            value = ranking.target_value(best, spec.target)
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
        aims = ", ".join(f"{t} ({aim_of(t).short})" for t in self.options.targets)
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
        config = journal_record(self.spec, self.config, self.fixed, self.dims, self.split)["config"]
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
            columns += [ranking.HOLDOUT_PREFIX + f for f in figures]
        widths = [max(10, len(n)) for n in names] + [max(12, len(c)) for c in columns]
        lines = ["  ".join(f"{c:>{w}}" for c, w in zip(names + columns, widths))]

        def text(row: TrialRecord | None, figure: str) -> str:
            if row is None:
                return ""
            if not row.done:
                return "failed"
            value = ranking.target_value(row, figure)
            return "n/a" if value is None else f"{value:.4g}"

        for row in ranked[:count]:
            cells = [str(row.setting.get(n)) for n in names] + [text(row, f) for f in figures]
            if self.split is not None:
                cells += [text(holdout.get(row.key), f) for f in figures]
            lines.append("  ".join(f"{c:>{w}}" for c, w in zip(cells, widths)))
        return lines
