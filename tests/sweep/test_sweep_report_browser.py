"""The sweep's report.html in a real headless Chromium: no script errors, the heatmap holds the
target of every trial with its value in the cell and a colour scale clipped (and said so), the
parameter-stability and holdout panels are drawn, the top trials link to their own reports, a TPE
search shows its history, and nothing is fetched from the network.

Chromium and chromedriver come from the system packages (scripts/test.sh installs them).
"""

import json

import numpy as np
import pytest
from browser_support import load
from selenium.webdriver.common.by import By
from sweep_helpers import read_results

PLOTS = """
return Array.from(document.querySelectorAll('.js-plotly-plot')).map(function (gd) {
  return [gd.id, gd._fullData.map(function (t) {
    return {type: t.type, x: t.x, y: t.y, z: t.z || null, zmin: t.zmin, zmax: t.zmax, text: t.texttemplate || null}; })];
});"""


def _open(browser, page):
    load(browser, page.as_uri())
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    return dict(browser.execute_script(PLOTS))


@pytest.fixture(scope="module")
def grid_sweep(tmp_path_factory, tick_file):
    from wq_backtest.cli import main

    out = tmp_path_factory.mktemp("sweep") / "sweep"
    args = ["--data", tick_file, "--vary", "WQ1=3:5", "--vary", "WQ2=6,9", "--history-days", "2", "--holdout", "0.4"]
    code = main(
        ["sweep", *(str(a) for a in args), "--workers", "2", "--out", str(out), "--no-progress", "--reports", "2"]
    )
    assert code == 0
    return out


def test_the_report_draws_every_trial_and_the_holdout_bars(browser, grid_sweep):
    out = grid_sweep
    rows = read_results(out / "results.csv")
    plots = _open(browser, out / "report.html")
    assert sorted(plots) == ["chart", "holdout", "stability"]
    (heat,) = plots["chart"]
    assert heat["type"] == "heatmap" and heat["x"] == ["3", "4", "5"] and heat["y"] == ["6", "9"]
    for row in rows:
        cell = heat["z"][["6", "9"].index(row["WQ2"])][["3", "4", "5"].index(row["WQ1"])]
        assert cell == pytest.approx(float(row["sharpe_ratio"]))
    bars = plots["holdout"]
    assert [t["type"] for t in bars] == ["bar"] * 4  # in-sample and holdout, for the target and net PnL
    holdout_net = [float(r["holdout_total_net_pnl"]) for r in rows if r["holdout_total_net_pnl"]]
    assert bars[3]["y"] == pytest.approx(holdout_net)
    assert len(browser.find_elements(By.CSS_SELECTOR, "table.top tbody tr")) == len(rows)

    fetched = browser.execute_script(
        "return performance.getEntriesByType('resource').map(function (e) { return e.name; });"
    )
    assert [name for name in fetched if not name.startswith("file:")] == []


def test_the_colour_scale_is_clipped_to_percentiles_and_the_cells_show_their_values(browser, grid_sweep):
    rows = read_results(grid_sweep / "results.csv")
    (heat,) = _open(browser, grid_sweep / "report.html")["chart"]
    values = [float(r["sharpe_ratio"]) for r in rows]
    assert [heat["zmin"], heat["zmax"]] == pytest.approx([np.percentile(values, 5), np.percentile(values, 95)])
    note = browser.find_element(By.ID, "clip").text
    assert "5th to 95th percentile" in note and f"of {len(values)} trial(s)" in note
    cells = [
        t.get_attribute("textContent") for t in browser.find_elements(By.CSS_SELECTOR, "#chart .heatmaplayer text")
    ]
    assert sorted(float(c) for c in cells) == pytest.approx(sorted(float(f"{v:.3g}") for v in values))


def test_the_numbers_and_the_fixed_options_read_as_a_trader_writes_them(browser, grid_sweep):
    _open(browser, grid_sweep / "report.html")
    facts = {
        cap.text: dict(zip(*[[c.text for c in t.find_elements(By.CSS_SELECTOR, s)] for s in ("th", "td")]))
        for t in browser.find_elements(By.CSS_SELECTOR, "table.facts")
        for cap in t.find_elements(By.TAG_NAME, "caption")
    }
    assert facts["searched"]["varied"] == "WQ1 = 3:5:1, WQ2 = 6,9" and facts["searched"]["target"] == "sharpe_ratio"
    assert facts["options"]["capital"] == "1,000,000" and facts["options"]["history_days"] == "2"
    head = [th.text for th in browser.find_elements(By.CSS_SELECTOR, "table.top thead th")]
    first = [td.text for td in browser.find_elements(By.CSS_SELECTOR, "table.top tbody tr:first-child td")]
    row = dict(zip(head, first))
    best = read_results(grid_sweep / "results.csv")[0]
    assert row["sharpe_ratio"] == f"{float(best['sharpe_ratio']):,.2f}"
    assert row["total_net_pnl"] == f"{float(best['total_net_pnl']):,.2f}"
    assert row["win_rate_pct"] == f"{float(best['win_rate_pct']):.1f} %"


def test_the_stability_view_follows_each_parameter_through_the_best_trial(browser, grid_sweep):
    rows = read_results(grid_sweep / "results.csv")
    lines = _open(browser, grid_sweep / "report.html")["stability"]
    best = rows[0]
    for line, (name, other) in zip(lines, (("WQ1", "WQ2"), ("WQ2", "WQ1"))):
        along = {r[name]: float(r["sharpe_ratio"]) for r in rows if r[other] == best[other]}
        assert line["x"] == sorted(along, key=int) and line["y"] == pytest.approx([along[x] for x in line["x"]])


def test_the_top_trials_link_to_their_own_reports_with_the_same_figures(browser, grid_sweep):
    rows = read_results(grid_sweep / "results.csv")
    _open(browser, grid_sweep / "report.html")
    links = browser.find_elements(By.CSS_SELECTOR, "table.top a.trial")
    assert len(links) == 2
    hrefs = [a.get_attribute("href") for a in links]
    for href, row in zip(hrefs, rows):
        load(browser, href)
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
        assert f"WQ1={row['WQ1']}" in browser.title and f"WQ2={row['WQ2']}" in browser.title
        shown = browser.execute_script(
            "return document.querySelector('#statistics tr[data-name=\"total_net_pnl\"] td').textContent;"
        )
        assert shown == f"{float(row['total_net_pnl']):,.2f}"
        browser.find_element(By.CSS_SELECTOR, "#market .main-svg")


def test_a_tpe_report_shows_the_search_history_with_the_best_so_far(browser, sweep, tick_file, tmp_path):
    out = tmp_path / "tpe"
    code, _, err = sweep(
        "--data", tick_file, "--search", "tpe", "--trials", "10", "--vary", "WQ1=2:30", "--vary", "WQ2=5:60",
        "--history-days", "2", "--workers", "2", "--out", out, "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    rows = read_results(out / "results.csv")
    plots = _open(browser, out / "report.html")
    trials, best = plots["history"]
    by_number = {int(r["trial"]) + 1: float(r["sharpe_ratio"]) for r in rows if r["sharpe_ratio"]}
    assert dict(zip(trials["x"], trials["y"])) == pytest.approx(by_number)
    assert best["y"] == pytest.approx(list(np.maximum.accumulate([by_number[x] for x in trials["x"]])))
    assert not list(out.glob("trial-*.html"))
    assert json.loads((out / "best.json").read_text(encoding="utf-8"))


def test_a_search_of_two_targets_draws_its_pareto_front_over_the_other_trials(browser, sweep, tick_file, tmp_path):
    out = tmp_path / "front"
    code, _, err = sweep(
        "--data", tick_file, "--vary", "WQ1=3:6", "--vary", "WQ2=8,12,16", "--history-days", "2",
        "--target", "sharpe_ratio", "--target", "total_commission", "--workers", "2", "--out", out,
        "--no-progress", "--reports", "0",
    )  # fmt: skip
    assert code == 0, err
    rows = [r for r in read_results(out / "results.csv") if r["sharpe_ratio"] and r["total_commission"]]
    others, front = _open(browser, out / "report.html")["pareto"]
    assert others["type"] == front["type"] == "scatter"
    on_front = sorted(
        (float(r["sharpe_ratio"]), float(r["total_commission"])) for r in rows if r["pareto_front"] == "True"
    )
    elsewhere = sorted(
        (float(r["sharpe_ratio"]), float(r["total_commission"])) for r in rows if r["pareto_front"] != "True"
    )
    # The front joined in the order of the first target; the other trials in any order.
    assert front["x"] == pytest.approx([x for x, _ in on_front]) and front["y"] == pytest.approx(
        [y for _, y in on_front]
    )
    assert [v for p in sorted(zip(others["x"], others["y"])) for v in p] == pytest.approx(
        [v for p in elsewhere for v in p]
    )
    drawn = browser.execute_script(
        "return Array.from(document.querySelectorAll('#pareto-chart svg text')).map(function (t) { return t.textContent; });"
    )
    assert "sharpe_ratio" in drawn and "total_commission" in drawn
