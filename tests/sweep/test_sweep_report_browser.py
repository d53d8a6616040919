"""The sweep's report.html in a real headless Chromium: no script errors, the heatmap holds the
target of every trial, the holdout bars are drawn, and nothing is fetched from the network.

Chromium and chromedriver come from the system packages (scripts/test.sh installs them).
"""

import pytest
from selenium.webdriver.common.by import By
from sweep_helpers import read_results


def test_the_report_draws_every_trial_and_the_holdout_bars(browser, sweep, tick_file, tmp_path):
    out = tmp_path / "sweep"
    code, _, err = sweep(
        "--data",
        tick_file,
        "--vary",
        "WQ1=3:5",
        "--vary",
        "WQ2=6,9",
        "--history-days",
        "2",
        "--holdout",
        "0.4",
        "--workers",
        "2",
        "--out",
        out,
        "--no-progress",
    )
    assert code == 0, err
    rows = read_results(out / "results.csv")
    browser.get((out / "report.html").as_uri())
    browser.find_element(By.CSS_SELECTOR, ".js-plotly-plot .main-svg")
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []

    plots = browser.execute_script("""
        return Array.from(document.querySelectorAll('.js-plotly-plot')).map(function (gd) {
          return gd._fullData.map(function (t) { return {type: t.type, x: t.x, y: t.y, z: t.z || null}; });
        });""")
    assert len(plots) == 2
    (heat,) = plots[0]
    assert heat["type"] == "heatmap" and heat["x"] == ["3", "4", "5"] and heat["y"] == ["6", "9"]
    for row in rows:
        cell = heat["z"][["6", "9"].index(row["WQ2"])][["3", "4", "5"].index(row["WQ1"])]
        assert cell == pytest.approx(float(row["sharpe_ratio"]))
    bars = plots[1]
    assert [t["type"] for t in bars] == ["bar"] * 4  # in-sample and holdout, for the target and net PnL
    holdout_net = [float(r["holdout_total_net_pnl"]) for r in rows if r["holdout_total_net_pnl"]]
    assert bars[3]["y"] == pytest.approx(holdout_net)
    assert len(browser.find_elements(By.CSS_SELECTOR, "table tbody tr")) == len(rows)

    fetched = browser.execute_script(
        "return performance.getEntriesByType('resource').map(function (e) { return e.name; });"
    )
    assert [name for name in fetched if not name.startswith("file:")] == []
