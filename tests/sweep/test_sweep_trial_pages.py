"""The best trials' own pages (--reports N): exactly the N best, each the page of that trial's own run.

The workers write a trial's page while it is among the best so far; a trial
that is overtaken later must not keep a page, and a page must be the one the
trial run again by itself gives (which is what a sweep resumed from its
journal, with nothing left to run, writes).
"""

import re

import pytest
from sweep_helpers import journal_count, kill_group, read_results, start_sweep, wait_for_results
from waiting import seconds

# Net PnL grows with the order volume on this data, so every trial, in plan order, beats the ones
# before it: with one worker the best changes with every trial, up to the last.
GROWING = ("--vary", "vol=1:6", "--target", "total_net_pnl")
COUNTED = ("--strategy", "sweep_strategies:CountedWQ", *GROWING)  # each run noted in WQ_TEST_RUNS


def _sweep(*args):
    child = start_sweep(*args, "--no-progress")
    out, err = child.communicate(timeout=seconds(180))
    assert child.returncode == 0, err
    return out


def _pages(folder):
    return {p.name: p.read_bytes() for p in folder.glob("trial-*.html")}


@pytest.mark.parametrize("workers", ["1", "3"])
def test_the_pages_are_those_of_the_best_trials_while_the_best_keeps_changing(
    tmp_path, tick_file, workers, monkeypatch
):
    runs = tmp_path / "runs.txt"
    monkeypatch.setenv("WQ_TEST_RUNS", str(runs))
    fresh = tmp_path / "fresh"
    _sweep("--data", tick_file, *COUNTED, "--workers", workers, "--reports", "2", "--out", fresh)
    # Every page is written from its trial's own run, once the workers are done: no trial ran twice.
    assert sorted(runs.read_text(encoding="utf-8").split()) == [str(v) for v in range(1, 7)]
    rows = read_results(fresh / "results.csv")  # best first
    by_plan = [float(r["total_net_pnl"]) for r in sorted(rows, key=lambda r: int(r["trial"]))]
    assert by_plan == sorted(by_plan) and len(set(by_plan)) == 6  # the premise: each trial beats the earlier ones
    best = [f"trial-{int(r['trial']) + 1}.html" for r in rows[:2]]
    pages = _pages(fresh)
    assert sorted(pages) == sorted(best)
    linked = set(re.findall(r'href="(trial-\d+\.html)"', (fresh / "report.html").read_text(encoding="utf-8")))
    assert linked == set(best)

    # The same sweep from its journal alone: the driver runs each of the best trials again for its page.
    again = tmp_path / "again"
    _sweep("--data", tick_file, *COUNTED, "--workers", workers, "--reports", "0", "--out", again)
    assert not _pages(again)
    before = len(runs.read_text(encoding="utf-8").split())
    printed = _sweep("--data", tick_file, *COUNTED, "--workers", workers, "--reports", "2", "--out", again)
    assert "0 run now, 6 from the journal" in printed
    assert len(runs.read_text(encoding="utf-8").split()) == before + 2
    assert _pages(again) == pages


def test_a_sweep_killed_and_resumed_pages_the_same_trials_as_one_never_interrupted(tmp_path, tick_file):
    """The trials journaled before the kill count among the best from the start of the resumed run, and
    those of them that stay best get their pages too, run again."""
    slow = ("--data", tick_file, "--strategy", "sweep_strategies:SlowWQ", *GROWING, "--workers", "1", "--reports", "3")
    whole = tmp_path / "whole"
    _sweep(*slow, "--out", whole)
    out = tmp_path / "out"
    child = start_sweep(*slow, "--out", out, "--no-progress")
    try:
        wait_for_results(out / "journal.sqlite", 4, child)
    finally:
        kill_group(child)
    kept = journal_count(out / "journal.sqlite")
    assert 4 <= kept < 6
    printed = _sweep(*slow, "--out", out)
    assert f"{6 - kept} run now, {kept} from the journal" in printed
    pages = _pages(out)
    assert sorted(pages) == ["trial-4.html", "trial-5.html", "trial-6.html"]
    assert pages == _pages(whole)
