"""A sweep's overfitting statistics: each trial's daily returns kept in the journal, DSR and PBO printed,
written to overfitting.json and drawn in the report."""

import json
import math
import sqlite3

import numpy as np
import pytest
from sweep_helpers import read_results, write_ticks
from wq_backtest import BacktestConfig, load_market_data, run_backtest
from wq_backtest.results import overfitting as of
from wq_backtest.run.strategy_loader import DEFAULT_STRATEGY, load_strategy_class

GRID = ("--vary", "WQ1=3:5", "--vary", "WQ2=6,9")


@pytest.fixture(scope="module")
def ticks14(tmp_path_factory):
    return write_ticks(tmp_path_factory.mktemp("data") / "ticks14.csv", days=14)


@pytest.fixture(scope="module")
def swept(ticks14, tmp_path_factory):
    from wq_backtest.cli import main

    out = tmp_path_factory.mktemp("sweep") / "out"
    printed = []

    class Out:
        def write(self, text):
            printed.append(text)

        def flush(self):
            pass

    assert (
        main(["sweep", "--data", str(ticks14), *GRID, "--workers", "2", "--out", str(out), "--no-progress"], out=Out())
        == 0
    )
    return out, "".join(printed)


def _journal_returns(out):
    db = sqlite3.connect(out / "journal.sqlite")
    try:
        return {k: (json.loads(d), json.loads(r)) for k, d, r in db.execute("SELECT key, dates, returns FROM daily")}
    finally:
        db.close()


def test_the_journal_keeps_each_trials_daily_returns_as_a_single_run_has_them(swept, ticks14):
    out, _ = swept
    kept = _journal_returns(out)
    assert len(kept) == 6
    data = load_market_data(ticks14, use_cache=False)
    strategy = load_strategy_class(DEFAULT_STRATEGY)
    for key, (dates, returns) in kept.items():
        single = run_backtest(strategy, json.loads(key), data, BacktestConfig())
        assert dates == [str(d) for d in single.daily.date.tolist()]
        assert returns == pytest.approx((single.daily.return_pct / 100).tolist())  # kept as fractions


def test_the_printout_and_overfitting_json_give_dsr_and_pbo_of_the_trials(swept):
    out, printed = swept
    figures = json.loads((out / "overfitting.json").read_text(encoding="utf-8"))
    rows = read_results(out / "results.csv")
    assert (figures["trials"], figures["days"]) == (6, 11)
    # Eleven test days: four blocks of two, the three oldest days left out, C(4, 2) = 6 splits.
    assert (figures["cscv_blocks"], figures["cscv_days_per_block"], figures["cscv_splits"]) == (4, 2, 6)
    assert figures["best_sharpe_ratio"] == pytest.approx(float(rows[0]["sharpe_ratio"]))
    # The statistics of the returns in the journal, worked out here from the matrix again.
    kept = _journal_returns(out)
    keys = [json.dumps({"WQ1": int(r["WQ1"]), "WQ2": int(r["WQ2"])}, separators=(",", ":")) for r in rows]
    matrix = np.column_stack([kept[k][1] for k in keys])
    ratios = matrix.mean(axis=0) / matrix.std(axis=0, ddof=1)
    variance = float(np.var(ratios, ddof=1))
    assert figures["sharpe_ratio_variance"] == pytest.approx(variance * 240)
    assert figures["expected_max_sharpe_ratio"] == pytest.approx(of.expected_max_sharpe(6, variance) * math.sqrt(240))
    pbo = of.cscv(matrix, blocks=4).pbo
    assert figures["pbo_pct"] == pytest.approx(pbo * 100)
    assert f"deflated Sharpe ratio {figures['deflated_sharpe_ratio_pct']:.1f} %: best Sharpe" in printed
    assert "of 6 trial(s) over 11 days" in printed
    assert (
        f"probability of backtest overfitting {pbo * 100:.1f} %: CSCV, 4 blocks of 2 days, 6 splits "
        "(3 oldest day(s) left out)" in printed
    )
    assert "performance degradation: slope " in printed
    assert "overfitting:  " in printed


def test_too_few_test_days_say_so_instead_of_a_figure(sweep, tick_file, tmp_path):
    out = tmp_path / "short"
    code, printed, err = sweep("--data", tick_file, *GRID, "--workers", "2", "--out", out, "--no-progress")
    assert code == 0, err
    assert "the deflated Sharpe ratio and PBO need 8 trading days or more; this sweep tested 3" in printed
    assert "probability of backtest overfitting" not in printed
    figures = json.loads((out / "overfitting.json").read_text(encoding="utf-8"))
    assert "pbo_pct" not in figures and "deflated_sharpe_ratio_pct" not in figures and figures["days"] == 3


def test_a_resumed_sweep_gives_the_same_statistics(ticks14, sweep, swept, tmp_path):
    out = tmp_path / "resumed"
    args = ("--data", ticks14, *GRID, "--workers", "1", "--out", out, "--no-progress")
    assert sweep(*args)[0] == 0
    code, printed, _ = sweep(*args)
    assert code == 0 and "6 trial(s), 0 run now, 6 from the journal" in printed
    assert (out / "overfitting.json").read_text(encoding="utf-8") == (swept[0] / "overfitting.json").read_text(
        encoding="utf-8"
    )
