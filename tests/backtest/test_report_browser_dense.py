"""report.html of a long test with thousands of fills, in headless Chromium: at the whole test's view
the fills are painted on one canvas over the price panel, every one at its time and price, with
their hover labels; zoomed in they are SVG markers again, each on its price.

Chromium and chromedriver come from the system packages (scripts/test.sh installs them).
"""

from datetime import datetime

import numpy as np
import pytest
from browser_support import load
from orvan_ctastrategy.qmr import Direction, Offset
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from wq_backtest.output.pages.report import write_report
from wq_backtest.results.record import build_result
from wq_backtest.run.config import BacktestConfig
from wq_backtest.run.engine import RunRecord
from wq_backtest.run.ledger import Ledger
from wq_backtest.run.variables import StrategyVariables

SESSIONS = ((9 * 3600, 11 * 3600 + 1800), (13 * 3600 + 1800, 15 * 3600), (21 * 3600, 23 * 3600))


def _round_trips(result):
    return sorted(
        (int(np.datetime64(result.fills[t.close_fill].datetime, "ms").astype(np.int64)), t.pnl)
        for t in result.round_trips
    )


def _result():
    """Twelve trading days of a tick every two seconds with quotes and a fill every two minutes:
    2,160 fills, more than the page draws as SVG markers."""
    rng = np.random.default_rng(7)
    dates = np.arange(np.datetime64("2024-03-04"), np.datetime64("2024-04-04"))
    dates = dates[np.is_busday(dates)][:12]
    seconds = np.concatenate([np.arange(a, b, 2) for a, b in SESSIONS]).astype("m8[s]")
    times = (dates.astype("M8[s]")[:, None] + seconds[None, :]).ravel().astype("M8[us]")
    prices = 3500.0 + np.cumsum(rng.choice([-1.0, 0.0, 1.0], len(times), p=[0.15, 0.7, 0.15]))
    config = BacktestConfig()
    ledger = Ledger(config.capital, config.size, config.rate, config.slippage)
    for k, i in enumerate(range(30, len(times), 60)):
        if ledger.pos == 0:
            direction, offset = (Direction.LONG if rng.random() < 0.5 else Direction.SHORT), Offset.OPEN
        else:
            direction, offset = (Direction.SHORT if ledger.pos > 0 else Direction.LONG), Offset.CLOSE
        ledger.book(i, times[i].astype(datetime), str(k + 1), f"T.{k + 1}", direction, offset, float(prices[i]), 1)
    minute = np.flatnonzero(np.r_[True, times.astype("M8[m]")[1:] != times.astype("M8[m]")[:-1]])
    return build_result(
        RunRecord(
            config=config,
            parameters={},
            source="synthetic",
            started=True,
            started_at=None,
            elapsed=0.0,
            fill_rule="last",
            fills=ledger.fills,
            orders=ledger.fills,
            logs=[],
            times=times,
            prices=prices,
            begin=0,
            history_bars=0,
            strategy_events=0,
            rejected=0,
            quote_fills=0,
            end_position=ledger.pos,
            bids=prices - 1.0,
            asks=prices.copy(),
            volumes=np.arange(len(times), dtype=np.float64),
            variables=StrategyVariables(times[minute], {"M": prices[minute]}),
        )
    )


@pytest.fixture(scope="module")
def dense_report(tmp_path_factory):
    """The page of the dense test, its fills (time, price, long) and its round trips' (exit, PnL)."""
    result = _result()
    assert len(result.fills) > 2000
    page = write_report(result, tmp_path_factory.mktemp("dense") / "report.html")
    fills = sorted(
        (int(np.datetime64(f.datetime, "ms").astype(np.int64)), f.price, f.direction == Direction.LONG)
        for f in result.fills
    )
    return page, fills, _round_trips(result)


@pytest.fixture
def dense(browser, dense_report):
    """The dense page loaded afresh for each test: none sees another's zoom or console."""
    page, fills, trips = dense_report
    load(browser, page.as_uri())
    return browser, fills, trips


def _market(page, script, *args):
    return page.execute_script("var gd = document.getElementById('market');" + script, *args)


# Every fill the canvas painted, where the axes put its time and price, and whether the canvas holds
# paint at that pixel.
PAINTED = """
var layer = document.getElementById('trade-layer'), L = gd._fullLayout, xa = L.xaxis;
var ratio = layer.width / parseFloat(layer.style.width), ctx = layer.getContext('2d');
var image = ctx.getImageData(0, 0, layer.width, layer.height).data;
return {painted: layer.dataset.painted, marks: layer.marks.map(function (m) {
  var at = (Math.floor(m.py * ratio) * layer.width + Math.floor(m.px * ratio)) * 4 + 3;  // the pixel holding the centre
  var ya = L[m.yaxis === 'y3' ? 'yaxis3' : 'yaxis'];
  return {name: m.name, x: m.x, y: m.y, dx: m.px - (xa._offset + xa.c2p(m.x)), dy: m.py - (ya._offset + ya.c2p(m.y)),
          px: m.px, py: m.py, alpha: image[at]};
})};
"""

SVG_FILLS = (
    "return gd._fullData.filter(function (t) { return t.mode === 'markers' && t.yaxis === 'y' && t.visible === true; })"
    ".reduce(function (n, t) { return n + t.x.filter(function (x) { return x !== null; }).length; }, 0);"
)


def test_the_whole_view_paints_every_fill_on_its_price(dense):
    page, fills, trips = dense
    assert [e for e in page.get_log("browser") if e["level"] == "SEVERE"] == []
    state = _market(page, PAINTED)
    assert state["painted"] == "fills"
    marks = [m for m in state["marks"] if m["name"] != "round-trip PnL"]
    assert sorted((m["x"], m["y"]) for m in marks) == [(t, p) for t, p, _ in fills]
    assert all(abs(m["dx"]) <= 0.5 and abs(m["dy"]) <= 0.5 for m in marks)
    assert [m for m in marks if m["alpha"] == 0] == []  # paint at every fill's pixel
    # each in its side's style: a long fill is a buy
    side = {(t, p): long for t, p, long in fills}
    assert all(m["name"].startswith("buy" if side[m["x"], m["y"]] else "sell") for m in marks)
    assert _market(page, SVG_FILLS) == 0  # none drawn twice
    # and each round trip's PnL on its panel, at its exit
    pnl = [m for m in state["marks"] if m["name"] == "round-trip PnL"]
    assert sorted((m["x"], m["y"]) for m in pnl) == trips
    assert all(abs(m["dx"]) <= 0.5 and abs(m["dy"]) <= 0.5 and m["alpha"] > 0 for m in pnl)


@pytest.mark.parametrize(
    "painted, panel, words",
    [("fill", "xy", ("position after", " @ ")), ("round-trip PnL", "xy3", ("round trip #", "PnL "))],
    ids=["fill", "round-trip PnL"],
)
def test_hovering_a_painted_mark_shows_what_it_stands_for(dense, painted, panel, words):
    page, fills, trips = dense
    marks = [m for m in _market(page, PAINTED)["marks"] if (m["name"] == "round-trip PnL") == (painted != "fill")]

    # the mark farthest from any other, so that the hover picks it
    def gap(m):
        return min((m["px"] - o["px"]) ** 2 + (m["py"] - o["py"]) ** 2 for o in marks if o is not m)

    mark = max(marks[:: max(1, len(marks) // 300)], key=gap)
    area = page.find_element(By.CSS_SELECTOR, f"#market .draglayer .{panel} .nsewdrag")
    box = _market(
        page,
        "var a = arguments[0].getBoundingClientRect(), g = gd.getBoundingClientRect();"
        "return [a.left - g.left + a.width / 2, a.top - g.top + a.height / 2];",
        area,
    )
    ActionChains(page).move_to_element_with_offset(
        area, round(mark["px"] - box[0]), round(mark["py"] - box[1])
    ).perform()
    label = page.find_element(By.CSS_SELECTOR, ".hoverlayer .hovertext").get_attribute("textContent")
    assert all(word in label for word in words), (label, mark)
    if painted == "fill":
        assert f" @ {mark['y']:g}" in label, (label, mark)
    else:
        assert f"PnL {mark['y']:,.2f}" in label, (label, mark)


def test_zoomed_in_every_fill_in_view_is_a_marker_on_its_price(dense):
    page, fills, trips = dense
    lo = fills[len(fills) // 2][0] - 60_000
    hi = lo + 30 * 60_000
    inside = [(t, p) for t, p, _ in fills if lo <= t <= hi]
    assert len(inside) >= 10
    page.execute_async_script(
        "var done = arguments[2]; document.getElementById('market').showRange(arguments[0], arguments[1]).then(done);",
        lo,
        hi,
    )
    state = _market(page, PAINTED)
    assert state["painted"] == "" and state["marks"] == []
    drawn = _market(
        page,
        "var L = gd._fullLayout, out = [];"
        "gd.querySelectorAll('.cartesianlayer .subplot.xy .trace.scatter').forEach(function (g) {"
        " if (g.__data__[0].trace.mode !== 'markers') return;"
        " g.querySelectorAll('path.point').forEach(function (p) {"
        "  var m = /translate\\(([-\\d.e]+),\\s*([-\\d.e]+)\\)/.exec(p.getAttribute('transform')), d = p.__data__;"
        "  out.push([d.x, d.y, +m[1] - L.xaxis.c2p(d.x), +m[2] - L.yaxis.c2p(d.y)]); }); });"
        "return out;",
    )
    assert sorted((x, y) for x, y, _, _ in drawn if lo <= x <= hi) == inside
    assert all(abs(dx) <= 1 and abs(dy) <= 1 for _, _, dx, dy in drawn)
    # and back at the whole view the canvas holds them all again
    page.execute_async_script(
        "var done = arguments[2]; document.getElementById('market').showRange(arguments[0], arguments[1]).then(done);",
        fills[0][0],
        fills[-1][0],
    )
    assert len(_market(page, PAINTED)["marks"]) == len(fills) + len(trips)
