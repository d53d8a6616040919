"""Zooming the price panel with a real pointer once the page has settled, and after the window was
resized, on every page that draws a run's time panels: a single run's report.html, a sweep's
trial-N.html and a walk-forward's oos-report.html. The chart keeps its height, the daily-PnL
section stays below it, the drag zooms the time axis to the dragged span, and a second drag at the
same place zooms the same chart again.

The charting library watches each responsive plot's size and, on a change (its first look at the
plot counts as one, a second or so after the page is drawn), redraws it to fit its box; these tests
drag only after that has happened.
"""

import sys
from pathlib import Path

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.support.ui import WebDriverWait
from wq_backtest.cli import main

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sweep"))  # the sweep tests' tick files

from browser_support import DEADLINE, load, settle  # noqa: E402
from sweep_helpers import write_ticks  # noqa: E402

STRATEGY = "wq_minute_ib_twin:WQibMinute"
WINDOW = (1400, 1800)
RESIZED = (1150, 1700)
GRID = ("--vary", "WQ1=3:4", "--vary", "WQ2=6")


def _report(tmp_path_factory):
    out = tmp_path_factory.mktemp("zoom-run") / "out"
    assert main(["--strategy", STRATEGY, "--out", str(out), "--no-progress", "--no-chart"]) == 0
    return out / "report.html"


def _trial(tmp_path_factory):
    folder = tmp_path_factory.mktemp("zoom-sweep")
    ticks = write_ticks(folder / "ticks.csv")
    out = folder / "sweep"
    args = ["sweep", "--data", str(ticks), *GRID, "--history-days", "2", "--workers", "1", "--reports", "1"]
    assert main([*args, "--out", str(out), "--no-progress"]) == 0
    (page,) = out.glob("trial-*.html")
    return page


def _oos(tmp_path_factory):
    folder = tmp_path_factory.mktemp("zoom-walkforward")
    ticks = write_ticks(folder / "ticks.csv", days=14)
    out = folder / "wf"
    args = ["walkforward", "--data", str(ticks), *GRID, "--train", "4", "--test", "3", "--workers", "1"]
    assert main([*args, "--out", str(out), "--no-progress"]) == 0
    return out / "oos-report.html"


PAGES = {"report": _report, "trial": _trial, "out-of-sample": _oos}


@pytest.fixture(scope="module", params=list(PAGES))
def written(request, tmp_path_factory):
    return PAGES[request.param](tmp_path_factory)


# What the user sees of the two charts: the price chart's box, where its drawing ends (its drawdown
# panel, the lowest), the daily section's top, and both charts' ranges.
GEOMETRY = """
var gd = document.getElementById('market'), daily = document.getElementById('daily');
var box = gd.getBoundingClientRect(), L = gd._fullLayout, ya = L.yaxis5;
var price = gd.querySelector('.draglayer .xy .nsewdrag').getBoundingClientRect();
var drawn = gd.querySelector('.main-svg').getBoundingClientRect();
return {height: box.height, drawnBottom: drawn.bottom, ddBottom: box.top + ya._offset + ya._length,
        dailyTop: daily.getBoundingClientRect().top, heading: daily.previousElementSibling.getBoundingClientRect().top,
        price: [price.left, price.top, price.width, price.height],
        x: L.xaxis.range.map(function (v) { return L.xaxis.r2l(v); }),
        daily: [daily._fullLayout.xaxis.range.slice(), daily._fullLayout.yaxis.range.slice()]};
"""

# The time at a viewport pixel column, through the price panel's own mapping as it is now.
TIME_AT = """
var gd = document.getElementById('market'), xa = gd._fullLayout.xaxis;
var left = gd.getBoundingClientRect().left + xa._offset;
return arguments[0].map(function (x) { return xa.p2l(x - left); });
"""


def _drag(driver, start, end, y):
    """A real pointer drag across the viewport, from (start, y) to (end, y)."""
    actions = ActionChains(driver)
    pointer = actions.w3c_actions.pointer_action
    pointer.move_to_location(round(start), round(y))
    pointer.pointer_down()
    for k in range(1, 6):
        pointer.move_to_location(round(start + (end - start) * k / 5), round(y))
    pointer.pointer_up()
    actions.perform()


def _wait_redrawn(driver):
    WebDriverWait(driver, DEADLINE).until(
        lambda d: d.execute_script("return document.getElementById('market').dataset.redrawn === '1';")
    )


@pytest.mark.parametrize("when", ["settled", "resized"])
def test_dragging_the_price_panel_zooms_it_and_keeps_the_page_laid_out(browser, written, when):
    browser.set_window_size(*WINDOW)
    load(browser, written.as_uri())
    if when == "resized":
        width = browser.execute_script("return document.getElementById('market').getBoundingClientRect().width;")
        browser.set_window_size(*RESIZED)
        WebDriverWait(browser, DEADLINE).until(
            lambda d: d.execute_script(
                "return document.getElementById('market').getBoundingClientRect().width !== arguments[0];", width
            )
        )
        settle(browser)
    before = browser.execute_script(GEOMETRY)
    assert before["height"] > 0
    assert before["dailyTop"] >= before["drawnBottom"] - 1

    left, top, width, height = before["price"]
    y = top + height / 2
    start, end = left + width * 0.3, left + width * 0.6
    wanted = browser.execute_script(TIME_AT, [start - 2, start + 2, end - 2, end + 2])
    browser.execute_script("document.getElementById('market').dataset.redrawn = '';")
    _drag(browser, start, end, y)
    _wait_redrawn(browser)
    first = browser.execute_script(GEOMETRY)
    # The chart keeps its height, and the daily section (and its heading) stay below its drawing.
    assert first["height"] == pytest.approx(before["height"], abs=1)
    assert first["dailyTop"] >= first["ddBottom"] and first["dailyTop"] >= first["drawnBottom"] - 1
    assert first["heading"] >= first["drawnBottom"] - 1
    assert first["price"] == pytest.approx(before["price"], abs=1)
    # The time axis now spans what was dragged across, to a pixel or two.
    lo, hi = first["x"]
    assert wanted[0] <= lo <= wanted[1] and wanted[2] <= hi <= wanted[3], (first["x"], wanted)

    # A second drag at the same place of the screen zooms the price chart again, and only it.
    inner = browser.execute_script(TIME_AT, [start - 2, start + 2, end - 2, end + 2])
    browser.execute_script("document.getElementById('market').dataset.redrawn = '';")
    _drag(browser, start, end, y)
    _wait_redrawn(browser)
    second = browser.execute_script(GEOMETRY)
    lo2, hi2 = second["x"]
    assert lo < lo2 < hi2 < hi
    assert inner[0] <= lo2 <= inner[1] and inner[2] <= hi2 <= inner[3], (second["x"], inner)
    assert second["daily"] == first["daily"] == before["daily"]
    assert second["height"] == pytest.approx(before["height"], abs=1)
    assert second["dailyTop"] >= second["drawnBottom"] - 1
