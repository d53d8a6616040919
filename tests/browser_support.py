"""Helpers of the browser tests: open a page afresh and wait until its charts have settled.

A responsive chart is drawn, then redrawn to fit its box once the charting library's size watcher
has looked at it (a frame or two after the drawing, then after a 100 ms debounce): a test that reads
or drags the chart before then reads elements about to be replaced, or drags a chart about to be
laid out again. ``settle`` waits for that, on events: two animation frames, then no plot with a
resize pending.
"""

from selenium.webdriver.support.ui import WebDriverWait

# Generous: a busy machine takes many times the idle time to inflate and draw a long test.
DEADLINE = 120

# Drawn (a run's report has inflated its data and put its trade list in), two frames seen since the
# first check, and no plot with a resize pending.
SETTLED = """
var plots = Array.from(document.querySelectorAll('.js-plotly-plot')), market = document.getElementById('market');
if (!plots.length || plots.some(function (gd) { return !gd._fullLayout; })) return false;
if (market && !market.dataset.ready) return false;
if (window.__framesSeen === undefined) {
  window.__framesSeen = 0;
  requestAnimationFrame(function () { requestAnimationFrame(function () { window.__framesSeen = 2; }); });
}
return window.__framesSeen === 2 && plots.every(function (gd) { return !gd._resolveResize; });
"""


def settle(driver):
    """Waits until the page's charts are drawn and no resize of them is pending."""
    driver.execute_script("delete window.__framesSeen;")
    WebDriverWait(driver, DEADLINE).until(lambda d: d.execute_script(SETTLED))


def load(driver, url):
    """Opens ``url`` afresh (the console log of earlier pages dropped) and waits until it settles."""
    driver.get_log("browser")  # what earlier pages logged is theirs
    driver.get(url)
    settle(driver)
