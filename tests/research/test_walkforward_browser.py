"""The walk-forward pages and the sweep's overfitting section in a real headless Chromium: no script errors,
the charts hold the figures of the files beside them, nothing fetched from the network."""

import json

import pytest
from browser_support import load
from selenium.webdriver.common.by import By
from sweep_helpers import read_results

GRID = ("--vary", "WQ1=3:5", "--vary", "WQ2=6,9")


def _open(browser, path):
    load(browser, path.as_uri())
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    fetched = browser.execute_script(
        "return performance.getEntriesByType('resource').map(function (e) { return e.name; });"
    )
    assert [name for name in fetched if not name.startswith("file:")] == []


def _plots(browser):
    return browser.execute_script("""
        return Array.from(document.querySelectorAll('.js-plotly-plot')).map(function (gd) {
          return {
            traces: gd._fullData.map(function (t) { return {type: t.type, x: t.x, y: t.y}; }),
            shapes: (gd._fullLayout.shapes || []).length,
            parent: gd.parentElement.closest('[id]') ? gd.parentElement.closest('[id]').id : null
          };
        });""")


def test_the_walk_forward_page_draws_the_blind_stretch_and_each_window(browser, walkforward, long_ticks, tmp_path):
    out = tmp_path / "wf"
    code, _, err = walkforward(
        "--data", long_ticks, *GRID, "--train", "4", "--test", "3", "--workers", "2", "--out", out, "--no-progress"
    )
    assert code == 0, err
    daily = read_results(out / "daily.csv")
    windows = read_results(out / "windows.csv")
    _open(browser, out / "report.html")
    balance, bars = _plots(browser)
    assert balance["parent"] == "wf-balance" and bars["parent"] == "wf-windows"
    (line,) = balance["traces"]
    assert line["x"] == [d["date"] for d in daily]
    assert line["y"] == pytest.approx([float(d["balance"]) for d in daily])
    assert balance["shapes"] == len(windows) == 2  # one shaded band a test window
    assert [t["type"] for t in bars["traces"]] == ["bar"] * 4
    assert bars["traces"][1]["y"] == pytest.approx([float(w["out_of_sample_sharpe_ratio"]) for w in windows])
    assert bars["traces"][0]["y"] == pytest.approx([float(w["in_sample_sharpe_ratio"]) for w in windows])
    assert len(browser.find_elements(By.CSS_SELECTOR, "#windows-table tbody tr")) == 2
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    cells = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "#wf-summary td")]
    assert f"{summary['total_net_pnl']:,.2f}" in cells
    # The stitched stretch as a single run's report opens as one too.
    _open(browser, out / "oos-report.html")


def test_the_sweep_report_draws_the_cscv_splits(browser, sweep, long_ticks, tmp_path):
    out = tmp_path / "sweep"
    code, _, err = sweep("--data", long_ticks, *GRID, "--workers", "2", "--out", out, "--no-progress")
    assert code == 0, err
    figures = json.loads((out / "overfitting.json").read_text(encoding="utf-8"))
    _open(browser, out / "report.html")
    plots = _plots(browser)
    (splits,) = [p for p in plots if p["parent"] == "overfitting-chart"]
    histogram, scatter = splits["traces"][:2]
    assert histogram["type"] == "histogram" and len(histogram["x"]) == figures["cscv_splits"]
    assert scatter["type"] == "scatter" and len(scatter["x"]) == figures["cscv_splits"]
    assert splits["shapes"] == 1  # the dashed line at a logit of 0
    drawn = browser.execute_script(
        "return Array.from(document.querySelectorAll('#overfitting-chart svg text')).map(function (t) "
        "{ return t.textContent; });"
    )
    for text in (
        "Out-of-sample rank of the in-sample winner (logit; at or below 0: overfit)",
        "Winner's Sharpe ratio: out of sample against in sample",
        "logit",
        "splits",
        "in-sample Sharpe",
        "out-of-sample Sharpe",
    ):
        assert text in drawn
    listed = browser.find_element(By.ID, "overfitting").text
    assert f"probability of backtest overfitting {figures['pbo_pct']:.1f} %" in listed
    assert f"deflated Sharpe ratio {figures['deflated_sharpe_ratio_pct']:.1f} %" in listed


# What a reader sees of a page's look: the text's font, colour and width, the headings' rule, and
# every chart's ground and grid (colours read back through the browser, so that "#eee" and
# "rgb(238, 238, 238)" compare equal).
LOOK = """
function rgb(c) { var e = document.createElement('i'); e.style.color = c; document.body.appendChild(e);
  var v = getComputedStyle(e).color; e.remove(); return v; }
var body = getComputedStyle(document.body), h2 = document.querySelector('h2');
var charts = Array.from(document.querySelectorAll('.js-plotly-plot')).map(function (gd) {
  var L = gd._fullLayout, grids = Object.keys(L)
    .filter(function (k) { return /^[xy]axis[0-9]*$/.test(k) && L[k].showgrid; })
    .map(function (k) { return rgb(L[k].gridcolor); });
  return {paper: rgb(L.paper_bgcolor), plot: rgb(L.plot_bgcolor), grids: Array.from(new Set(grids))};
});
return {font: body.fontFamily, colour: body.color, width: body.maxWidth,
  rule: h2 ? getComputedStyle(h2).borderBottom : null, charts: charts};
"""


def test_every_page_has_one_look_and_loads_the_library_beside_it(browser, walkforward, sweep, long_ticks, tmp_path):
    out = tmp_path / "wf"
    code, _, err = walkforward(
        "--data", long_ticks, *GRID, "--train", "4", "--test", "3", "--workers", "2", "--out", out, "--no-progress"
    )
    assert code == 0, err
    code, _, err = sweep("--data", long_ticks, *GRID, "--workers", "2", "--out", tmp_path / "sweep", "--no-progress")
    assert code == 0, err
    pages = [out / "report.html", out / "oos-report.html", tmp_path / "sweep" / "report.html"]
    looks = []
    for page in pages:
        _open(browser, page)
        # One copy of the charting library, beside the page, loaded by its name; none in the page.
        sources = [e.get_attribute("src") for e in browser.find_elements(By.CSS_SELECTOR, "script[src]")]
        assert sources == [(page.parent / "plotly.min.js").as_uri()], page
        assert page.stat().st_size < (page.parent / "plotly.min.js").stat().st_size / 4, page
        looks.append(browser.execute_script(LOOK))
    charts = [chart for look in looks for chart in look.pop("charts")]
    assert len(charts) >= 5  # two on the walk-forward page, two on the run's, the sweep's
    assert looks == [looks[0]] * len(pages)
    assert {(c["paper"], c["plot"], tuple(c["grids"])) for c in charts} == {
        ("rgb(255, 255, 255)", "rgb(255, 255, 255)", ("rgb(238, 238, 238)",))
    }
