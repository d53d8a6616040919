"""Nothing is lost: a sweep killed with SIGKILL, or one whose worker process dies, ends with the
results of a sweep never interrupted, no trial twice; a resumed TPE search asks what it would have asked."""

import os
import signal
import sqlite3

import psutil
from sweep_helpers import SLOW, comparable, journal_count, kill_group, read_results, start_sweep, wait_for_results
from sweep_helpers import SLOW_TRIALS as TOTAL
from waiting import seconds


def stored_keys(journal):
    db = sqlite3.connect(journal)
    try:
        return [k for (k,) in db.execute("SELECT key FROM results WHERE phase = 'search'")]
    finally:
        db.close()


def test_a_driver_killed_with_sigkill_resumes_to_the_uninterrupted_results(slow_reference, tick_file, tmp_path):
    out = tmp_path / "sweep"
    journal = out / "journal.sqlite"
    args = ("--data", tick_file, *SLOW, "--workers", "2", "--out", out, "--no-progress")
    child = start_sweep(*args)
    try:
        wait_for_results(journal, 2, child)
        os.killpg(child.pid, signal.SIGKILL)  # the driver and its workers, at once
        child.communicate(timeout=seconds(30))
    finally:
        kill_group(child)
    assert child.returncode == -signal.SIGKILL
    kept = journal_count(journal)
    assert 2 <= kept < TOTAL
    assert not (out / "results.csv").exists()

    resumed = start_sweep(*args)
    try:
        printed, err = resumed.communicate(timeout=seconds(120))
    finally:
        kill_group(resumed)
    assert resumed.returncode == 0, err
    assert f"{TOTAL - kept} run now, {kept} from the journal" in printed
    assert comparable(read_results(out / "results.csv")) == slow_reference
    keys = stored_keys(journal)
    assert len(keys) == len(set(keys)) == TOTAL


def test_a_dead_worker_process_loses_no_trial(slow_reference, tick_file, tmp_path):
    out = tmp_path / "sweep"
    journal = out / "journal.sqlite"
    child = start_sweep("--data", tick_file, *SLOW, "--workers", "2", "--out", out, "--no-progress")
    try:
        wait_for_results(journal, 2, child)
        driver = psutil.Process(child.pid)
        workers = [p for p in driver.children() if "resource_tracker" not in " ".join(p.cmdline())]
        assert workers, "the driver has worker processes"
        workers[0].kill()
        printed, err = child.communicate(timeout=seconds(120))
    finally:
        kill_group(child)
    assert child.returncode == 0, err
    assert "a worker process died; restarting the workers for" in err
    assert comparable(read_results(out / "results.csv")) == slow_reference
    keys = stored_keys(journal)
    assert len(keys) == len(set(keys)) == TOTAL


def test_a_resumed_tpe_search_asks_what_an_uninterrupted_one_asks(sweep, tick_file, tmp_path):
    """A journal cut back to the middle of the second batch, as a kill would leave it, resumes to the
    same trials, on another number of workers too."""
    args = (
        "--data",
        tick_file,
        "--search",
        "tpe",
        "--trials",
        "20",
        "--vary",
        "WQ1=2:12",
        "--vary",
        "WQ2=5:30",
        "--vary",
        "direction=buy,sell",
        "--no-progress",
    )
    whole = tmp_path / "whole"
    assert sweep(*args, "--workers", "3", "--out", whole)[0] == 0
    rows = comparable(read_results(whole / "results.csv"))
    assert len(rows) == 20 and len({(r["WQ1"], r["WQ2"], r["direction"]) for r in rows}) == 20

    cut = tmp_path / "cut"
    cut.mkdir()
    (cut / "journal.sqlite").write_bytes((whole / "journal.sqlite").read_bytes())
    db = sqlite3.connect(cut / "journal.sqlite")
    with db:
        db.execute("DELETE FROM results WHERE number >= 10")  # two trials of the second batch done
        db.execute("DELETE FROM planned WHERE number >= 16")  # the third batch not asked yet
    db.close()
    code, printed, err = sweep(*args, "--workers", "1", "--out", cut)  # whatever the workers
    assert code == 0, err
    assert "10 run now, 10 from the journal" in printed
    assert comparable(read_results(cut / "results.csv")) == rows


def test_after_ctrl_c_the_progress_line_says_how_many_trials_finished(tick_file, tmp_path):
    """The bar's last line is the count the journal holds, not the full count as if the sweep had ended."""
    import re

    out = tmp_path / "sweep"
    total = 8 * 3
    child = start_sweep(
        "--data", tick_file, "--strategy", "sweep_strategies:SlowWQ", "--vary", "WQ1=3:10", "--vary", "WQ2=7,9,11",
        "--workers", "1", "--out", out,
    )  # fmt: skip
    try:
        shown = ""
        while not re.search(r"sweep \[[#-]+\] [1-9]\d*/24 trials", shown):  # the bar is up, a trial has finished
            chunk = os.read(child.stderr.fileno(), 4096)
            assert chunk, f"the sweep ended first: {shown!r}"
            shown += chunk.decode()
        child.send_signal(signal.SIGINT)
        _, rest = child.communicate(timeout=120)
    finally:
        kill_group(child)
    err = shown + rest
    assert child.returncode == 130, err
    finished = journal_count(out / "journal.sqlite")
    assert 1 <= finished < total
    drawn = [line for line in re.split(r"[\r\n]", err) if line.startswith("sweep [")]
    assert re.search(rf" {finished}/{total} trials, .*stopped with {finished} finished", drawn[-1]), drawn[-1]
    assert "done" not in drawn[-1]
    assert err.strip().splitlines()[-1].endswith("run the same command to resume")
