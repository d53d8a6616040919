"""report.html in a real headless Chromium: no script errors, every panel drawn, the tables hold the
run's figures and fills, zoom and hover work, and the page loads nothing from the network.

Chromium and chromedriver come from the system packages (scripts/test.sh installs them).
"""

import csv
import dataclasses
import json

import pytest
from browser_support import DEADLINE, load
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from wq_backtest.cli import main
from wq_backtest.results.statistics import Summary

STRATEGY = "wq_minute_ib_twin:WQibMinute"


@pytest.fixture(scope="module")
def run_folder(tmp_path_factory):
    """A real backtest of the twin strategy on the embedded data, through the command line."""
    out = tmp_path_factory.mktemp("report") / "out"
    assert main(["--strategy", STRATEGY, "--out", str(out), "--no-progress", "--no-chart"]) == 0
    return out


@pytest.fixture
def page(browser, run_folder):
    """report.html loaded afresh for each test, so that none sees another's zoom, hover or console:
    the tests pass alone, in any order and spread over workers."""
    load(browser, (run_folder / "report.html").as_uri())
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
    # Price, volume, round-trip PnL, balance and drawdown on one time axis, then the daily panels.
    assert [(plot, sub) for plot, sub, _, _ in panels] == [
        ("market", "xy"),
        ("market", "xy2"),
        ("market", "xy3"),
        ("market", "xy4"),
        ("market", "xy5"),
        ("daily", "x2y2"),
        ("daily", "xy"),
    ]
    for plot, sub, traces, shapes in panels:
        assert traces >= 1 and shapes >= 1, (plot, sub, traces, shapes)


def _trades(run_folder):
    with open(run_folder / "trades.csv", encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f))


def test_every_fill_is_marked_on_the_price_panel(page, run_folder):
    _reset(page)  # the whole test in view
    trades = _trades(run_folder)
    assert len(trades) > 10
    points = page.find_elements(By.CSS_SELECTOR, "#market .cartesianlayer .subplot.xy .trace path.point")
    assert len(points) == len(trades)
    prices = page.execute_script("""
        return document.getElementById('market')._fullData
          .filter(function (t) { return t.mode === 'markers' && t.yaxis === 'y'; })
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


def test_the_page_made_no_network_request(page, run_folder):
    loaded = page.execute_script("""
        return performance.getEntries().map(function (e) { return e.name; })
          .filter(function (n) { return /^[a-z-]+:/.test(n); });""")
    assert loaded and all(name.startswith(("file:", "data:", "blob:")) for name in loaded), loaded
    external = page.execute_script("""
        return Array.from(document.querySelectorAll('[src], link[href]'))
          .map(function (e) { return e.getAttribute('src') || e.getAttribute('href'); });""")
    # The one file it loads is the charting library the run put beside it.
    assert external == ["plotly.min.js"]
    assert (run_folder / "plotly.min.js").stat().st_size > 1_000_000


def _wait_redrawn(page):
    WebDriverWait(page, DEADLINE).until(
        lambda b: b.execute_script("return document.getElementById('market').dataset.redrawn === '1';")
    )


def _reset(page):
    """Double-click's effect: the whole test period in view, redrawn."""
    page.execute_script(
        "var g = document.getElementById('market'); g.dataset.redrawn = ''; Plotly.relayout(g, {'xaxis.autorange': true});"
    )
    _wait_redrawn(page)


def _ranges(page):
    return page.execute_script("""
        var l = document.getElementById('market')._fullLayout;
        return [l.xaxis.range.slice(), l.yaxis.range.slice()];""")


def test_dragging_on_the_price_panel_zooms_every_time_panel_and_fits_the_price_axis(page):
    _reset(page)
    (x0, x1), (y0, y1) = _ranges(page)
    area = page.find_element(By.CSS_SELECTOR, "#market .draglayer .xy .nsewdrag")
    width = area.size["width"]
    ActionChains(page).move_to_element_with_offset(area, -width // 8, 0).click_and_hold().move_by_offset(
        width // 6, 0
    ).release().perform()
    _wait_redrawn(page)
    (z0, z1), (w0, w1) = _ranges(page)
    axes = page.execute_script(
        "return Array.from(new Set(document.getElementById('market')._fullData.map(function (t) { return t.xaxis; })));"
    )
    assert x0 < z0 < z1 < x1
    assert axes == ["x"]  # every time panel is on the one zoomed axis
    # The price axis now spans the prices in view, a narrower band than the whole test's.
    assert w1 - w0 < (y1 - y0) * 0.8


HOVERED = {
    "fill marker": ("#market .cartesianlayer .subplot.xy .trace path.point", ("position after", " @ ")),
    "daily bar": ("#daily .cartesianlayer .subplot.xy .trace .point path", ("net PnL", "trades", "balance")),
    "histogram bar": ("#daily .cartesianlayer .subplot.x2y2 .trace .point path", ("days",)),
}


@pytest.mark.parametrize("selector, words", HOVERED.values(), ids=HOVERED.keys())
def test_hovering_a_mark_shows_what_it_stands_for(page, selector, words):
    _reset(page)
    mark = next(m for m in page.find_elements(By.CSS_SELECTOR, selector) if m.size["height"] > 2)
    ActionChains(page).move_to_element(mark).perform()
    label = page.find_element(By.CSS_SELECTOR, ".hoverlayer .hovertext").get_attribute("textContent")
    assert all(word in label for word in words), label


# ---- the time panels: levels of detail, fills on their prices, the strategy's variables, trades ----


def _market(page, script, *args):
    return page.execute_script("var gd = document.getElementById('market');" + script, *args)


def _show(page, lo, hi):
    """Zooms the time axis as a drag would, and waits for the redraw."""
    _market(
        page, "gd.dataset.redrawn = ''; Plotly.relayout(gd, {'xaxis.range': [arguments[0], arguments[1]]});", lo, hi
    )
    _wait_redrawn(page)


def _test_ticks(run_folder):
    """The test period's ticks as the run replayed them: times in ms, last, bid, ask."""
    import numpy as np
    from wq_backtest.data.default_data import DEFAULT_FILE
    from wq_backtest.data.loader import load_market_data

    ticks = load_market_data(DEFAULT_FILE, use_cache=False).ticks
    summary = json.loads((run_folder / "summary.json").read_text(encoding="utf-8"))
    begin = int(np.searchsorted(ticks.times, np.datetime64(summary["start"].replace(" ", "T"), "us")))
    ms = ticks.times[begin:].astype("M8[ms]").astype(np.int64)
    return ms, ticks.last_price[begin:], ticks.bid_price_1[begin:], ticks.ask_price_1[begin:]


def _ms(text):
    from datetime import datetime, timezone

    return round(datetime.fromisoformat(text).replace(tzinfo=timezone.utc).timestamp() * 1000)


# Each fill marker's drawn centre (from its SVG transform) and the pixel of a price on the price axis.
FILL_PIXELS = """
var L = gd._fullLayout, ya = L.yaxis, xa = L.xaxis, out = [];
gd.querySelectorAll('.cartesianlayer .subplot.xy .trace.scatter').forEach(function (g) {
  var t = g.__data__[0].trace;
  if (t.mode !== 'markers') return;
  g.querySelectorAll('path.point').forEach(function (p) {
    var m = /translate\\(([-\\d.e]+),\\s*([-\\d.e]+)\\)/.exec(p.getAttribute('transform'));
    var d = p.__data__;
    out.push({x: d.x, y: d.y, px: +m[1], py: +m[2], ypx: ya.c2p(d.y), xpx: xa.c2p(d.x)});
  });
});
return out;
"""


def test_zoomed_to_30_minutes_every_tick_is_drawn_with_its_quotes_and_every_fill_sits_on_its_price(page, run_folder):
    trades = _trades(run_folder)
    t, last, bid, ask = _test_ticks(run_folder)
    # The half hour after the first fill, which holds more fills.
    lo = _ms(trades[0]["datetime"]) - 60_000
    hi = lo + 30 * 60_000
    inside = [f for f in trades if lo <= _ms(f["datetime"]) <= hi]
    assert len(inside) >= 3
    _show(page, lo, hi)
    assert "every tick" in _market(page, "return gd.dataset.detail;")
    drawn = _market(
        page,
        "var o = {}; gd._fullData.forEach(function (t) { if (t.yaxis === 'y' && t.type === 'scatter' && t.mode === 'lines')"
        " o[t.name] = [Array.from(t.x), Array.from(t.y)]; }); return o;",
    )
    want = (t >= lo) & (t <= hi)
    for name, column in (("last price", last), ("bid", bid), ("ask", ask)):
        x, y = drawn[name]
        x, y = [a for a, b in zip(x, x) if lo <= a <= hi], [v for a, v in zip(x, y) if lo <= a <= hi]
        assert x == t[want].tolist(), name  # every tick in view, none thinned
        assert y == pytest.approx(column[want].tolist(), abs=1e-9), name
    # The balance too is drawn at every tick in view, as the run marks it: the cash and position
    # after the fills so far, at the tick's last price (size 10).
    bx, by = _market(
        page,
        "var b = gd._fullData.filter(function (t) { return t.name === 'balance'; })[0]; return [Array.from(b.x), Array.from(b.y)];",
    )
    in_view = [(x, y) for x, y in zip(bx, by) if lo <= x <= hi]
    assert [x for x, _ in in_view] == t[want].tolist()
    for (x, y), price in zip(in_view, last[want]):
        before = [f for f in trades if _ms(f["datetime"]) <= x]
        cash, pos = (float(before[-1]["cash"]), float(before[-1]["position"])) if before else (1_000_000.0, 0.0)
        assert y == pytest.approx(cash + pos * price * 10, abs=1e-6)
    marks = [m for m in _market(page, FILL_PIXELS) if lo <= m["x"] <= hi]
    assert len(marks) == len(inside)
    quotes = {int(ms): (b, a) for ms, b, a in zip(t[want], bid[want], ask[want])}
    for mark, fill in zip(sorted(marks, key=lambda m: m["x"]), inside):
        price = float(fill["price"])
        b, a = quotes[_ms(fill["datetime"])]
        # A buy fills at the ask, a sell at the bid (the quote rule), and its marker is drawn there.
        assert price == (a if fill["direction"] == "多" else b)
        assert mark["y"] == price
        assert abs(mark["py"] - mark["ypx"]) <= 1.0 and abs(mark["px"] - mark["xpx"]) <= 1.0, mark


def test_the_whole_test_period_is_drawn_as_candles_of_a_size_that_keeps_them_apart(page, run_folder):
    _reset(page)
    detail = _market(page, "return gd.dataset.detail;")
    candles = _market(
        page,
        "var c = gd._fullData.filter(function (t) { return t.type === 'candlestick'; })[0]; return [c.name, c.x.length, Array.from(c.high), Array.from(c.low)];",
    )
    assert "candles" in detail and candles[0].startswith(detail.split(" candles")[0])
    assert 20 < candles[1] <= 400
    _, last, _, _ = _test_ticks(run_folder)
    assert max(candles[2]) == last.max() and min(candles[3]) == last.min()


def test_the_strategy_variables_are_drawn_as_it_recorded_them(page, run_folder):
    _reset(page)
    with open(run_folder / "variables.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    lines = _market(
        page,
        "var o = {}; gd._fullData.forEach(function (t) { if (/\\(strategy\\)$/.test(t.name)) o[t.name] = Array.from(t.y); }); return o;",
    )
    assert sorted(lines) == ["S1 (strategy)", "S2 (strategy)"]
    for name in ("S1", "S2"):
        recorded = [float(r[name]) for r in rows if r[name]]
        assert len(recorded) > 100
        assert [v for v in lines[f"{name} (strategy)"] if v is not None] == pytest.approx(recorded)


def test_fills_are_told_apart_by_side_and_kind_and_each_round_trip_is_joined_entry_to_exit(page, run_folder):
    _reset(page)  # the whole test in view
    trades = _trades(run_folder)
    styles = _market(
        page,
        "return gd._fullData.filter(function (t) { return t.mode === 'markers' && t.yaxis === 'y'; }).map(function (t) {"
        " return [t.name, t.marker.symbol, t.marker.line.color, t.marker.color, t.x.length]; });",
    )
    assert sum(s[4] for s in styles) == len(trades)
    for name, symbol, edge, face, _ in styles:
        buy = name.startswith("buy")
        assert symbol == ("triangle-up" if buy else "triangle-down"), name
        assert (face == edge) == ("entry" in name), name  # entries filled, exits hollow
    assert len({edge for name, _, edge, _, _ in styles if name.startswith("buy")}) == 1
    assert {edge for n, _, edge, _, _ in styles if n.startswith("buy")} != {
        e for n, _, e, _, _ in styles if n.startswith("sell")
    }

    segments = _market(
        page,
        "return gd._fullData.filter(function (t) { return /^round trip (won|lost)$/.test(t.name); }).map(function (t) {"
        " return [t.name, Array.from(t.x), Array.from(t.y)]; });",
    )
    pnl = _market(
        page,
        "var t = gd._fullData.filter(function (t) { return t.yaxis === 'y3'; })[0]; return [Array.from(t.y), Array.from(t.marker.size)];",
    )
    summary = json.loads((run_folder / "summary.json").read_text(encoding="utf-8"))
    assert len(pnl[0]) == summary["round_trips"] == sum(len(x) // 3 for _, x, _ in segments)
    assert sum(1 for v in pnl[0] if v > 0) == summary["winning_round_trips"]
    closes = sorted(float(t["round_trip_pnl"]) for t in trades if t["round_trip_pnl"])
    assert sum(pnl[0]) == pytest.approx(sum(closes), abs=1e-3)
    # Each segment runs from a fill (its time and price) to a later fill.
    fills = {(_ms(t["datetime"]), float(t["price"])) for t in trades}
    for name, x, y in segments:
        for k in range(0, len(x), 3):
            assert (x[k], y[k]) in fills and (x[k + 1], y[k + 1]) in fills and x[k] < x[k + 1], name


def test_day_separators_and_labels_follow_the_sessions(page, run_folder):
    _reset(page)
    t, _, _, _ = _test_ticks(run_folder)
    import numpy as np

    first_of_day = t[np.r_[True, (t[1:] // 86_400_000) != (t[:-1] // 86_400_000)]].tolist()
    lines = _market(
        page,
        "return gd._fullLayout.shapes.filter(function (s) { return s.yref === 'paper' && s.xref === 'x'; }).map(function (s) { return gd._fullLayout.xaxis.d2l(s.x0); });",
    )
    assert lines == first_of_day[1:]
    labels = _market(
        page, "var a = gd._fullLayout.xaxis; return [Array.from(a.tickvals).map(a.d2l), Array.from(a.ticktext)];"
    )
    dated = [v for v, text in zip(*labels) if "-" in text]
    assert dated == first_of_day  # each trading day's first tick carries its date
    assert len(labels[0]) >= 6  # and times of day between them
    # Zoomed to a morning, the labels are times of that morning's session.
    _show(page, first_of_day[1], first_of_day[1] + 90 * 60_000)
    vals, texts = _market(
        page, "var a = gd._fullLayout.xaxis; return [Array.from(a.tickvals).map(a.d2l), Array.from(a.ticktext)];"
    )
    assert len(vals) >= 5 and all(first_of_day[1] <= v <= first_of_day[1] + 90 * 60_000 for v in vals)
    assert vals == sorted(vals) and all(":" in x for x in texts[1:]) and "-" in texts[0]


def test_the_balance_panel_marks_its_peak_final_value_and_deepest_drawdown(page, run_folder):
    _reset(page)
    summary = json.loads((run_folder / "summary.json").read_text(encoding="utf-8"))
    texts = _market(
        page,
        "return gd._fullData.filter(function (t) { return t.yaxis === 'y4' && t.text; }).map(function (t) { return Array.from(t.text).join(' '); }).join(' ');",
    )
    assert f"max drawdown {summary['tick_max_drawdown']:,.2f}" in texts
    assert f"final {summary['end_balance']:,.2f}" in texts
    peak = _market(
        page, "return Math.max.apply(null, gd._fullData.filter(function (t) { return t.name === 'balance'; })[0].y);"
    )
    assert f"peak {peak:,.2f}" in texts


def test_hovering_any_time_panel_moves_one_crosshair_over_all_of_them_and_reads_each(page, run_folder):
    _reset(page)
    area = page.find_element(By.CSS_SELECTOR, "#market .draglayer .xy4 .nsewdrag")  # the balance panel
    ActionChains(page).move_to_element_with_offset(area, 40, 0).perform()
    ActionChains(page).move_to_element_with_offset(area, 41, 0).perform()
    state = _market(
        page,
        "var c = document.getElementById('crosshair'), r = c.getBoundingClientRect(), L = gd._fullLayout, g = gd.getBoundingClientRect();"
        "return {shown: c.style.display, top: r.top - g.top, bottom: r.bottom - g.top, x: +c.dataset.x,"
        " priceTop: L.yaxis._offset, ddBottom: L.yaxis5._offset + L.yaxis5._length,"
        " readout: document.getElementById('readout').textContent};",
    )
    assert state["shown"] == "block"
    assert abs(state["top"] - state["priceTop"]) <= 1 and abs(state["bottom"] - state["ddBottom"]) <= 1
    for word in ("last ", "bid ", "ask ", "S1 ", "S2 ", "volume ", "balance ", "drawdown "):
        assert word in state["readout"], state["readout"]
    # The readout's balance is the run's balance at that tick.
    at = _market(page, "return gd.readAt(arguments[0]);", state["x"])
    with open(run_folder / "trades.csv", encoding="utf-8", newline="") as f:
        before = [r for r in csv.DictReader(f) if _ms(r["datetime"]) <= _ms(at["time"])]
    cash = float(before[-1]["cash"]) if before else 1_000_000.0
    pos = float(before[-1]["position"]) if before else 0.0
    assert at["balance"] == pytest.approx(cash + pos * at["last"] * 10, abs=0.01)
