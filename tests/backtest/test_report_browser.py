"""report.html in a real headless Chromium: no script errors, every panel drawn, the tables hold the
run's figures and fills, zoom and hover work, and the page loads nothing from the network.

Chromium and chromedriver come from the system packages (scripts/test.sh installs them).
"""

import csv
import dataclasses
import json

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from wq_backtest.cli import main
from wq_backtest.results.statistics import Summary

STRATEGY = "wq_minute_ib_peer:WQibMinute"


@pytest.fixture(scope="module")
def run_folder(tmp_path_factory):
    """A real backtest of the peer strategy on the embedded data, through the command line."""
    out = tmp_path_factory.mktemp("report") / "out"
    assert main(["--strategy", STRATEGY, "--out", str(out), "--no-progress", "--no-chart"]) == 0
    return out


@pytest.fixture(scope="module")
def page(browser, run_folder):
    browser.get((run_folder / "report.html").as_uri())
    browser.find_element(By.CSS_SELECTOR, "#daily .main-svg")  # both plots are drawn by now
    return browser


def test_the_page_loads_without_script_errors_and_names_the_run(page, run_folder):
    severe = [entry for entry in page.get_log("browser") if entry["level"] == "SEVERE"]
    assert severe == []
    summary = json.loads((run_folder / "summary.json").read_text(encoding="utf-8"))
    title = page.title
    assert STRATEGY in title and summary["fill_rule"] in title and "SIM.LOCAL" in title
    facts = page.find_element(By.CSS_SELECTOR, "dl.run").text
    for fact in ("embedded default data", "WQ1=3", "quote: a buy fills at the ask"):
        assert fact in facts


# For every subplot of every plot: how many traces it has and how many drawn SVG shapes (line paths
# with a path, bars, marker points) its trace layer holds.
DRAWN_PANELS = """
return Array.from(document.querySelectorAll('.js-plotly-plot')).map(function (gd) {
  return Object.keys(gd._fullLayout._plots).sort().map(function (id) {
    var layer = gd.querySelector('.cartesianlayer .subplot.' + id);
    var shapes = layer ? Array.from(layer.querySelectorAll('.trace path')).filter(function (p) {
      var d = p.getAttribute('d'); return d && d !== 'M0,0Z' && d.length > 4;
    }).length : 0;
    var traces = gd._fullData.filter(function (t) { return t.xaxis + t.yaxis === id; }).length;
    return [gd.id, id, traces, shapes];
  });
});
"""


def test_every_panel_is_drawn(page):
    panels = [p for plot in page.execute_script(DRAWN_PANELS) for p in plot]
    assert [(plot, sub) for plot, sub, _, _ in panels] == [
        ("market", "x2y2"),
        ("market", "x3y3"),
        ("market", "xy"),
        ("daily", "x2y2"),
        ("daily", "xy"),
    ]
    for plot, sub, traces, shapes in panels:
        assert traces >= 1 and shapes >= 1, (plot, sub, traces, shapes)


def _trades(run_folder):
    with open(run_folder / "trades.csv", encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f))


def test_every_fill_is_marked_on_the_price_panel(page, run_folder):
    trades = _trades(run_folder)
    assert len(trades) > 10
    points = page.find_elements(By.CSS_SELECTOR, "#market .cartesianlayer .subplot.xy .trace path.point")
    assert len(points) == len(trades)
    prices = page.execute_script("""
        return document.getElementById('market')._fullData
          .filter(function (t) { return t.mode === 'markers'; })
          .reduce(function (all, t) { return all.concat(Array.from(t.y)); }, []);""")
    assert sorted(prices) == sorted(float(t["price"]) for t in trades)


# The text of each cell of each row of a table, read in one round trip.
TABLE_CELLS = """
return Array.from(document.querySelectorAll(arguments[0])).map(function (row) {
  return Array.from(row.children).map(function (cell) { return cell.textContent; });
});
"""


def test_the_trade_list_holds_every_fill_in_order(page, run_folder):
    trades = _trades(run_folder)
    rows = page.execute_script(TABLE_CELLS, "#trades tbody tr")
    assert len(rows) == len(trades)
    for cells, trade in zip(rows, trades):
        assert cells[1] == trade["datetime"]
        assert float(cells[4]) == float(trade["price"])
        assert float(cells[6]) == float(trade["position"])
        assert cells[9].replace(",", "") == (
            "" if not trade["round_trip_pnl"] else f"{float(trade['round_trip_pnl']):.2f}"
        )


def test_the_statistics_table_is_the_summary_rows(page, run_folder):
    data = json.loads((run_folder / "summary.json").read_text(encoding="utf-8"))
    summary = Summary(**{f.name: data[f.name] for f in dataclasses.fields(Summary)})
    names = page.execute_script(
        "return Array.from(document.querySelectorAll('#statistics tr'))"
        ".map(function (row) { return row.dataset.name; });"
    )
    shown = [
        (name, label, text) for name, (label, text) in zip(names, page.execute_script(TABLE_CELLS, "#statistics tr"))
    ]
    assert len(names) == len(shown)
    assert shown == summary.rows()
    assert len(shown) > 20


def test_the_page_made_no_network_request(page):
    loaded = page.execute_script("""
        return performance.getEntries().map(function (e) { return e.name; })
          .filter(function (n) { return /^[a-z-]+:/.test(n); });""")
    assert loaded and all(name.startswith(("file:", "data:", "blob:")) for name in loaded), loaded
    external = page.execute_script("""
        return Array.from(document.querySelectorAll('[src], link[href]'))
          .map(function (e) { return e.getAttribute('src') || e.getAttribute('href'); });""")
    assert external == []


def _ranges(page):
    return page.execute_script("""
        var l = document.getElementById('market')._fullLayout;
        return [l.xaxis3.range.slice(), l.yaxis.range.slice()];""")


def test_dragging_on_the_price_panel_zooms_every_time_panel_and_fits_the_price_axis(page):
    page.execute_script("Plotly.relayout('market', {'xaxis3.autorange': true})")
    (x0, x1), (y0, y1) = _ranges(page)
    area = page.find_element(By.CSS_SELECTOR, "#market .draglayer .xy .nsewdrag")
    width = area.size["width"]
    ActionChains(page).move_to_element_with_offset(area, -width // 8, 0).click_and_hold().move_by_offset(
        width // 6, 0
    ).release().perform()
    (z0, z1), (w0, w1) = _ranges(page)
    shared = page.execute_script(
        "var l = document.getElementById('market')._fullLayout;return [l.xaxis.range.slice(), l.xaxis2.range.slice()];"
    )
    assert x0 < z0 < z1 < x1
    assert shared == [[z0, z1], [z0, z1]]
    # The price axis now spans the prices in view, a narrower band than the whole test's.
    assert w1 - w0 < (y1 - y0) * 0.8


HOVERED = {
    "fill marker": ("#market .cartesianlayer .subplot.xy .trace path.point", ("position after", " @ ")),
    "daily bar": ("#daily .cartesianlayer .subplot.xy .trace .point path", ("net PnL", "trades", "balance")),
    "histogram bar": ("#daily .cartesianlayer .subplot.x2y2 .trace .point path", ("days",)),
}


@pytest.mark.parametrize("selector, words", HOVERED.values(), ids=HOVERED.keys())
def test_hovering_a_mark_shows_what_it_stands_for(page, selector, words):
    page.execute_script("Plotly.relayout('market', {'xaxis3.autorange': true})")
    mark = next(m for m in page.find_elements(By.CSS_SELECTOR, selector) if m.size["height"] > 2)
    ActionChains(page).move_to_element(mark).perform()
    label = page.find_element(By.CSS_SELECTOR, ".hoverlayer .hovertext").get_attribute("textContent")
    assert all(word in label for word in words), label
