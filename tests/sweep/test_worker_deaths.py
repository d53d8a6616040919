"""A setting that kills its worker is one failed trial, not a failed sweep; a sweep too large is refused before
anything is planned, and a plan is written as it is made."""

import sqlite3

import pytest
from sweep_helpers import read_results
from wq_backtest.sweep import journal as journal_module
from wq_backtest.sweep.journal import Journal

# How a setting takes its worker down, and what the failed trial's error says of it.
DEATHS = {
    "exit": ("sweep_strategies:DyingOnWQ1Is4", "exit status 7"),
    "SIGKILL": ("sweep_strategies:KilledOnWQ1Is4", "killed by signal 9"),
    "segfault": ("sweep_strategies:CrashingOnWQ1Is4", "killed by signal 11"),
}


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize("strategy, how", DEATHS.values(), ids=DEATHS.keys())
def test_a_trial_that_kills_its_worker_twice_is_recorded_as_failed_and_the_sweep_goes_on(
    sweep, tick_file, tmp_path, strategy, how, workers
):
    out = tmp_path / "sweep"
    args = (
        "--data",
        tick_file,
        "--strategy",
        strategy,
        "--vary",
        "WQ1=3:6",
        "--vary",
        "WQ2=8",
        "--workers",
        workers,
        "--no-progress",
        "--cache-dir",
        tmp_path / "cache",
        "--out",
        out,
    )
    code, printed, err = sweep(*args)
    assert code == 0, err
    rows = {r["WQ1"]: r for r in read_results(out / "results.csv")}
    assert sorted(rows) == ["3", "4", "5", "6"]
    assert rows["4"]["status"] == "failed" and "worker process died running this trial, 2 times" in rows["4"]["error"]
    assert how in rows["4"]["error"]
    assert rows["3"]["status"] == rows["5"]["status"] == rows["6"]["status"] == "ok"
    assert "4 run now, 0 from the journal, 1 failed" in printed
    assert "died 3 times in a row" not in err

    code, printed, err = sweep(*args)  # the failure is journaled: a rerun does not die on it again
    # Nothing dies again; the one line on stderr is the count of failed trials every sweep ends with.
    assert code == 0 and "0 run now, 4 from the journal" in printed
    assert "a worker process died" not in err
    assert err == (
        "wq-backtest sweep: warning: 1 of 4 trials failed (their errors are in results.csv); the first: "
        f"the worker process died running this trial, 2 times ({how})\n"
    )


@pytest.mark.parametrize(
    "vary, limit, figure",
    [
        (
            ("--vary", "WQ1=1:10000", "--vary", "WQ2=1:1000"),
            None,
            "10,000,000 trials, more than --max-trials 1,000,000",
        ),
        (("--vary", "WQ1=3:5", "--vary", "WQ2=6,9"), "5", "6 trials, more than --max-trials 5"),
    ],
)
def test_a_sweep_of_too_many_trials_is_refused_before_anything_is_written(
    sweep, tick_file, tmp_path, vary, limit, figure
):
    extra = () if limit is None else ("--max-trials", limit)
    code, printed, err = sweep("--data", tick_file, *vary, *extra, "--no-progress", "--out", tmp_path / "out")
    assert code == 2 and printed == "" and err.count("\n") == 1 and figure in err
    assert not (tmp_path / "out").exists()


def test_a_range_too_long_to_hold_is_refused(sweep, tick_file, tmp_path):
    code, _, err = sweep("--data", tick_file, "--vary", "WQ1=1:100000000000", "--no-progress", "--out", tmp_path / "o")
    assert code == 2 and "100,000,000,000 values" in err


def test_the_grid_plan_is_committed_as_it_is_generated_and_completed_after_a_kill(tmp_path, monkeypatch):
    monkeypatch.setattr(journal_module, "PLAN_CHUNK", 500)
    path = tmp_path / "journal.sqlite"
    journal = Journal(path)
    watcher = sqlite3.connect(path)
    lag = []

    def settings(stop=None):
        for i in range(6000):
            if i == stop:
                raise KeyboardInterrupt  # the process is stopped in the middle of planning
            if i % 250 == 0:  # how far the committed plan is behind the generator
                lag.append(i - watcher.execute("SELECT COUNT(*) FROM planned").fetchone()[0])
            yield {"WQ1": i}

    with pytest.raises(KeyboardInterrupt):
        journal.plan_grid(settings(stop=2750), 6000)
    assert watcher.execute("SELECT COUNT(*) FROM planned").fetchone()[0] == 2500  # whole chunks only
    assert max(lag) <= 500  # never more than a chunk held back: the plan is not built whole first

    journal.plan_grid(settings(), 6000)
    planned = journal.planned()
    assert [n for n, _ in planned] == list(range(6000))
    assert [s["WQ1"] for _, s in planned] == list(range(6000))  # each numbered by its place in the grid
    journal.close()
    watcher.close()
