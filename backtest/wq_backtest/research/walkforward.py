"""Walk-forward analysis: optimise on a window of trading days, trade the next window blind, stitch.

The trading days after the history the first window needs (the config's
history_days) are cut into windows. Rolling windows train on ``train`` days
and test on the ``test`` days right after them, then move on by ``test``
days; anchored windows all train from the first day after the history, each
one ``test`` days longer than the one before. Only whole test windows are
traded; days at the end that do not fill one are left out (and said so).

In each window a search (sweep.search_run.run_search, any method) runs on the
training days, its trials journaled in a journal of that window
(journal-window-NNN.sqlite) so that the
analysis resumes where it stopped; its best trial (by the target) is then
traded on the test days with the history its strategy loads (load_bar finds
the days before the test window, which are training days). Each test run is
exactly a single run from the test window's first day to its last: it starts
flat with the configured capital, and a position still open at its end is
valued at the last close, as a single run's is.

The out-of-sample stretch is the test runs one after another: their daily
tables stitched (net PnL day by day; balance, returns and drawdowns worked out
again over the whole stretch as if one account had traded it, each window
adding its PnL to where the one before left the balance), their fills and
round trips listed in order, and the same summary a single run has. The
walk-forward efficiency is the out-of-sample annual return over the mean
in-sample annual return of the trials chosen (both in percent, so a ratio in
percent); None when that mean is not above zero.
"""

import dataclasses
import json
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..data.adapter import DataFormat
from ..data.market_data import MarketData, first_index_at, trading_days
from ..errors import SettingError
from ..output.result import BacktestResult, run_backtest
from ..results.daily import DAY_COLUMNS, DailyTable, account_columns
from ..results.record import summarise
from ..results.statistics import RoundTrip
from ..run.config import BacktestConfig
from ..run.ledger import Fill
from ..run.strategy_loader import load_strategy_class
from ..sweep import ranking
from ..sweep.journal import Journal, file_fingerprint
from ..sweep.search_run import SearchOptions, run_search
from ..sweep.sweep_overfitting import SweepOverfitting, assess
from ..sweep.trial import data_before
from ..sweep.trial_records import Phase, TrialOutcome, TrialRecord

if TYPE_CHECKING:
    from ..sweep.dask_runner import DaskRunner
    from ..sweep.local_pool import LocalRunner

TEST = "test"
ANNUAL_RETURN = "annual_return_pct"  # the summary figure the efficiency compares


@dataclass(frozen=True)
class Window:
    """One window: its training and test days (numpy datetime64[D], first and last inclusive)."""

    number: int  # from 0
    train_first: np.datetime64
    train_last: np.datetime64
    test_first: np.datetime64
    test_last: np.datetime64

    def label(self) -> str:
        return f"window {self.number + 1}"

    def as_dict(self) -> dict:
        return {
            "window": self.number + 1,
            "train_first": str(self.train_first),
            "train_last": str(self.train_last),
            "test_first": str(self.test_first),
            "test_last": str(self.test_last),
        }


def plan_windows(
    days: Iterable[np.datetime64], history: int, train: int, test: int, anchored: bool = False
) -> tuple[tuple[Window, ...], int]:
    """(windows, days left out at the end) over the sorted trading days ``days``.

    A SettingError of one line when no whole window fits.
    """
    for name, value in (("--train", train), ("--test", test)):
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise SettingError(f"{name} must be 1 trading day or more, got {value!r}")
    days = list(days)
    usable = len(days) - history
    if usable < train + test:
        raise SettingError(
            f"the data holds {len(days)} trading day(s): {history} of history + {train} to train + {test} to test "
            f"are needed for one window"
        )
    windows: list[Window] = []
    k = 0
    while history + train + (k + 1) * test <= len(days):
        test_first = history + train + k * test
        train_first = history if anchored else test_first - train
        windows.append(
            Window(k, days[train_first], days[test_first - 1], days[test_first], days[test_first + test - 1])
        )
        k += 1
    left = len(days) - (history + train + k * test)
    return tuple(windows), left


def _moment(day: np.datetime64) -> datetime:
    """The first moment of a trading day (a calendar date)."""
    return day.astype("M8[D]").astype("M8[us]").astype(datetime)


def _day_after(day: np.datetime64) -> datetime:
    return _moment(day.astype("M8[D]") + np.timedelta64(1, "D"))


@dataclass(frozen=True)
class WindowPlan:
    """What every trial of one window shares: the search runs on the training days, the test on the test days.

    Either run starts at its first day (config.start) on data cut after its
    last day, so load_bar finds the days before it.
    """

    strategy: str
    config: BacktestConfig
    window: Window

    def config_for(self, phase: Phase | str) -> BacktestConfig:
        first = self.window.test_first if phase == TEST else self.window.train_first
        return dataclasses.replace(self.config, start=_moment(first))

    def data_for(self, phase: Phase | str, data: MarketData) -> MarketData:
        last = self.window.test_last if phase == TEST else self.window.train_last
        return data_before(data, _day_after(last))


# ---- stitching ------------------------------------------------------------


def stitch_daily(tables: Sequence[DailyTable], capital: float) -> DailyTable:
    """The daily tables of consecutive test runs as one: the days in order, the account carried on."""
    columns = {name: np.concatenate([getattr(t, name) for t in tables]) for name in DAY_COLUMNS}
    balance, returns, drawdown, drawdown_pct = account_columns(columns["net_pnl"], capital)
    return DailyTable(**columns, balance=balance, return_pct=returns, drawdown=drawdown, drawdown_pct=drawdown_pct)


def stitch(
    results: Sequence[BacktestResult],
    begins: Sequence[int],
    source: str,
    labels: Sequence[str] | None = None,
    numbers: Sequence[int] | None = None,
) -> BacktestResult:
    """Consecutive test runs (BacktestResult, in time order) as one result with a single run's figures.

    ``begins``: the data index of each run's first tick; ``labels``: a name for
    each run (default "run 1", ...), under which its parameters are given, since
    the runs trade different settings. Fills keep their
    position and get the cash the one account would have had, and their tick
    index counts from the first tick of the stitched stretch; round trips are
    those of each run (a run starts flat), renumbered. Each run numbers its
    trades and orders from 1, so a fill's trade and order ids get the run's
    number (``numbers``, default 1, 2, ...) in front, "w2-...": unique across
    the stitched fills.
    """
    if not results:
        raise ValueError("nothing to stitch")
    config = results[0].config
    capital = config.capital
    fills: list[Fill] = []
    trips: list[RoundTrip] = []
    parts: list[np.ndarray] = []
    orders: list = []
    logs: list = []
    carried = 0.0  # PnL of the runs before, added to each later run's cash and equity
    ticks_before = 0
    for k, (result, begin) in enumerate(zip(results, begins)):
        offset = len(fills)
        shift = ticks_before - begin
        run = f"w{numbers[k] if numbers is not None else k + 1}-"
        fills += [
            dataclasses.replace(
                f, index=f.index + shift, cash=f.cash + carried, tradeid=run + f.tradeid, orderid=run + f.orderid
            )
            for f in result.fills
        ]
        ticks_before += len(result.times)
        trips += [
            dataclasses.replace(t, open_fill=t.open_fill + offset, close_fill=t.close_fill + offset)
            for t in result.round_trips
        ]
        parts.append(np.asarray(result.equity, dtype=np.float64) + carried)
        orders += result.orders
        logs += result.logs
        carried += float(result.daily.balance[-1]) - capital if len(result.daily) else 0.0
    table = stitch_daily([r.daily for r in results], capital)
    times = np.concatenate([r.times for r in results])
    prices = np.concatenate([r.prices for r in results])
    equity = np.concatenate(parts)
    last = results[-1]
    summary = summarise(
        config=config,
        times=times,
        prices=prices,
        fills=fills,
        begin=0,
        table=table,
        trips=trips,
        equity=equity,
        history_bars=sum(r.history_bars for r in results),
        started=all(r.started for r in results),
        fill_rule=results[0].fill_rule,
        orders=sum(len(r.orders) for r in results),
        rejected=sum(r.rejected_orders for r in results),
        quote_fills=sum(r.summary.quote_fills for r in results),
        end_position=last.summary.end_position,
    )
    return BacktestResult(
        config=config,
        parameters={
            label: r.parameters for label, r in zip(labels or [f"run {k + 1}" for k in range(len(results))], results)
        },
        source=source,
        started_at=results[0].started_at,
        elapsed=sum(r.elapsed for r in results),
        fills=fills,
        orders=orders,
        logs=logs,
        times=times,
        prices=prices,
        equity=equity,
        round_trips=trips,
        daily=table,
        summary=summary,
        strategy_events=sum(r.strategy_events for r in results),
        bids=_joined([r.bids for r in results]),
        asks=_joined([r.asks for r in results]),
        volumes=_joined([r.volumes for r in results]),
    )


def _joined(parts: Sequence[np.ndarray | None]) -> np.ndarray | None:
    """The columns of every run one after another; None when a run lacks them."""
    arrays = [p for p in parts if p is not None]
    return None if len(arrays) < len(parts) else np.concatenate(arrays)


def efficiency_pct(out_of_sample: float | None, in_sample: float | None) -> float | None:
    """Out-of-sample over in-sample annual return, in percent; None unless the in-sample one is above 0."""
    if out_of_sample is None or in_sample is None or not in_sample > 0:
        return None
    return out_of_sample / in_sample * 100.0


# ---- running --------------------------------------------------------------


@dataclass(frozen=True)
class WalkForwardOptions:
    train_days: int
    test_days: int
    anchored: bool = False


@dataclass
class WindowOutcome:
    window: Window
    trials: int  # trials of its search
    ran: int  # of them, run by this call
    best: (
        TrialRecord | None
    )  # the journal row of the search's best trial (its in-sample figures); None: no trial had one
    setting: dict | None  # the full setting traded on the test days
    result: BacktestResult | None  # the test run
    assessment: SweepOverfitting
    efficiency_pct: float | None
    failed: int = 0  # trials of its search that failed
    idle: int = 0  # trials that ran and sent no order
    first_error: str | None = None  # the error of the first failed trial, in rank order

    def in_sample(self, figure: str) -> float | None:
        return None if self.best is None else ranking.target_value(self.best, figure)

    def out_of_sample(self, figure: str) -> float | None:
        if self.result is None:
            return None
        value = getattr(self.result.summary, figure, None)
        return None if isinstance(value, bool) or not isinstance(value, (int, float)) else float(value)


@dataclass
class WalkForwardResult:
    options: WalkForwardOptions
    search: SearchOptions
    windows: list[WindowOutcome]  # in order
    left_out_days: int  # trading days at the end that fill no test window
    stitched: BacktestResult | None  # the out-of-sample stretch; None when no window had a best trial
    efficiency_pct: float | None

    @property
    def in_sample_annual_return(self) -> float | None:
        values = [w.in_sample(ANNUAL_RETURN) for w in self.windows if w.best is not None]
        numbers = [v for v in values if v is not None]
        return float(np.mean(numbers)) if numbers else None


def options_record(
    strategy: str,
    config: BacktestConfig,
    search: SearchOptions,
    wf: WalkForwardOptions,
    window: Window,
    data_format: DataFormat | None = None,
) -> dict[str, Any]:
    """What a window's journal is made for; another set of these refuses it."""
    record: dict[str, Any] = {
        "strategy": strategy,
        "config": {
            k: (v if v is None or isinstance(v, (int, float, str)) else str(v))
            for k, v in dataclasses.asdict(config).items()
        },
        "fixed": search.fixed,
        "vary": [[d.name, d.spec()] for d in search.dims],
        "search": search.method,
        "trials": search.trials,
        "target": search.target,
        "walkforward": {"train": wf.train_days, "test": wf.test_days, "anchored": wf.anchored},
        "window": window.as_dict(),
    }
    if data_format is not None and not data_format.is_plain:  # other read options make other data
        record["data_format"] = data_format.record()
    if search.method != "grid":  # what a sampler's proposals depend on
        record["seed"] = search.seed
        record["batch"] = search.batch
    if search.constraints:
        record["constraints"] = [c.text for c in search.constraints]
    return record


def journal_name(window: Window) -> str:
    return f"journal-window-{window.number + 1:03d}.sqlite"


def journal_files(windows: Iterable[Window]) -> tuple[str, ...]:
    """The names of the windows' journals and of the files SQLite keeps beside them."""
    return tuple(journal_name(w) + end for w in windows for end in ("", "-wal", "-shm", "-journal"))


def windows_of(data: MarketData, config: BacktestConfig, options: WalkForwardOptions) -> tuple[tuple[Window, ...], int]:
    """(windows, days left out) of a walk-forward of ``data``."""
    return plan_windows(
        trading_days(data.ticks.times), config.history_days, options.train_days, options.test_days, options.anchored
    )


def walk_forward(
    strategy: str,
    data: MarketData,
    data_path: str | os.PathLike[str],
    config: BacktestConfig,
    search: SearchOptions,
    options: WalkForwardOptions,
    journal_folder: Path,
    runner: "LocalRunner | DaskRunner",
    on_window: Callable[[Window, int], object] | None = None,
    on_outcome: Callable[[TrialOutcome, bool], object] | None = None,
    data_format: DataFormat | None = None,
) -> WalkForwardResult:
    """Runs (or resumes) a walk-forward analysis; ``runner`` is a sweep runner (use_plan, run).

    ``on_window(window, windows)`` is called before each window's search and
    ``on_outcome(outcome, new)`` for each of its trials, for progress displays.
    ``data_format``: how ``data_path`` was read, which the journals record.
    """
    strategy_class = load_strategy_class(strategy)
    windows, left = windows_of(data, config, options)
    fingerprint = file_fingerprint(data_path)
    journal_folder.mkdir(parents=True, exist_ok=True)
    records = [options_record(strategy, config, search, options, window, data_format) for window in windows]
    # Every journal already there is checked before any trial runs: a resume with other options is
    # refused before it runs (and journals) a window whose journal was lost.
    for window in windows:
        path = journal_folder / journal_name(window)
        if path.exists():
            with Journal(path) as journal:
                journal.check_fingerprint(fingerprint, records[window.number])
    done: list[WindowOutcome] = []
    begins: list[int] = []
    for window in windows:
        plan = WindowPlan(strategy, config, window)
        runner.use_plan(plan)
        if on_window is not None:
            on_window(window, len(windows))
        with Journal(journal_folder / journal_name(window)) as journal:
            journal.check_fingerprint(fingerprint, records[window.number])
            searched = run_search(search, journal, runner, on_outcome)
            best = searched.best
            assessment = assess(
                searched.ranked, journal.daily_returns(Phase.SEARCH), None if best is None else best.key
            )
        result: BacktestResult | None = None
        setting: dict | None = None
        if best is not None:
            setting = search.full_setting(best.setting)
            result = run_backtest(strategy_class, setting, plan.data_for(TEST, data), plan.config_for(TEST))
            begins.append(first_index_at(data.ticks.times, result.times[0]))
        failed = [r for r in searched.ranked if not r.done]
        outcome = WindowOutcome(
            window,
            len(searched.ranked),
            searched.ran,
            best,
            setting,
            result,
            assessment,
            None,
            failed=len(failed),
            idle=sum(1 for r in searched.ranked if r.done and (r.figures or {}).get("orders") == 0),
            first_error=failed[0].error if failed else None,
        )
        outcome.efficiency_pct = efficiency_pct(outcome.out_of_sample(ANNUAL_RETURN), outcome.in_sample(ANNUAL_RETURN))
        done.append(outcome)
    traded = [w for w in done if w.result is not None]
    stitched = (
        stitch(
            [w.result for w in traded if w.result is not None],
            begins,
            data.source,
            [w.window.label() for w in traded],
            [w.window.number + 1 for w in traded],
        )
        if traded
        else None
    )
    wf = WalkForwardResult(options, search, done, left, stitched, None)
    if stitched is not None:
        wf.efficiency_pct = efficiency_pct(float(getattr(stitched.summary, ANNUAL_RETURN)), wf.in_sample_annual_return)
    return wf


def summary_record(wf: WalkForwardResult, target: str) -> dict:
    """walkforward.json: the options, each window's choice and figures, and the out-of-sample totals."""
    windows: list[dict[str, Any]] = []
    for w in wf.windows:
        windows.append(
            {
                **w.window.as_dict(),
                "trials": w.trials,
                "setting": w.setting,
                "in_sample": None if w.best is None else w.best.figures,
                "out_of_sample": None if w.result is None else dataclasses.asdict(w.result.summary),
                "efficiency_pct": w.efficiency_pct,
                "overfitting": w.assessment.figures(),
            }
        )
    return {
        "train_days": wf.options.train_days,
        "test_days": wf.options.test_days,
        "anchored": wf.options.anchored,
        "search": wf.search.method,
        "target": target,
        "left_out_days": wf.left_out_days,
        "in_sample_annual_return_pct": wf.in_sample_annual_return,
        "out_of_sample_annual_return_pct": None
        if wf.stitched is None
        else float(getattr(wf.stitched.summary, ANNUAL_RETURN)),
        "efficiency_pct": wf.efficiency_pct,
        "windows": windows,
        "out_of_sample": None if wf.stitched is None else dataclasses.asdict(wf.stitched.summary),
    }


def write_summary_record(path: Path, wf: WalkForwardResult, target: str) -> Path:
    path.write_text(json.dumps(summary_record(wf, target), indent=2, default=str, allow_nan=True) + "\n", "utf-8")
    return path


def run_walk_forward(
    data_path: str | os.PathLike[str] | None = None,
    *,
    train: int,
    test: int,
    journal_folder: str | os.PathLike[str],
    anchored: bool = False,
    vary: Iterable[str] = (),
    fixed: Mapping[str, Any] | None = None,
    search: str = "grid",
    trials: int | None = None,
    target: str = "sharpe_ratio",
    strategy: str | None = None,
    config: BacktestConfig | None = None,
    workers: int = 1,
    cache_dir: str | os.PathLike[str] | None = None,
    data_format: DataFormat | None = None,
    cache_max_size: int | str | None = None,
) -> WalkForwardResult:
    """A walk-forward analysis from Python, on local worker processes; what the command runs.

        wf = run_walk_forward("ticks.csv", train=20, test=10, vary=["WQ1=3:6", "WQ2=8,12,16"],
                              journal_folder=Path("wf-journals"), workers=4)
        print(wf.efficiency_pct, wf.stitched.summary.sharpe_ratio)

    ``data_path``: a data file (default: the long default data set); ``vary``:
    --vary texts (default the sweep's grid); ``fixed``: the parameters every
    trial shares; the journals in ``journal_folder`` make a second call resume; ``data_format``: how
    a file in another layout is read (wq_backtest.data.adapter.DataFormat).
    ``cache_dir`` and ``cache_max_size`` are load_market_data's.
    """
    from ..run.strategy_loader import DEFAULT_STRATEGY
    from ..sweep.local_pool import LocalRunner
    from ..sweep.spec import DataSource, RunnerSpec, SearchSpec, check_spec

    spec = SearchSpec(
        strategy=strategy or DEFAULT_STRATEGY,
        data=DataSource(
            path=None if data_path is None else Path(data_path),
            data_format=data_format or DataFormat(),
            cache_dir=None if cache_dir is None else Path(cache_dir),
            cache_max_size=cache_max_size,
        ),
        vary=tuple(vary),
        fixed=dict(fixed or {}),
        config=config or BacktestConfig(),
        targets=(target,),
        search=search,
        trials=trials,
        runner=RunnerSpec(workers=workers),
    )
    checked = check_spec(spec)
    strategy, config = spec.strategy, spec.run_config()
    path = spec.data.file()
    data = spec.data.load()
    search_options = checked.options
    runner = LocalRunner(None, data, path, workers, spec.data.loader())
    try:
        wf = walk_forward(
            strategy,
            data,
            path,
            config,
            search_options,
            WalkForwardOptions(train, test, anchored),
            Path(journal_folder),
            runner,
            data_format=data_format,
        )
    except BaseException:
        runner.close(kill=True)  # interrupted or failed: no worker goes on with a trial that may never end
        raise
    runner.close()
    return wf
