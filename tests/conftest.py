"""Shared fixtures: a recording stand-in for the strategy engine and the choice of implementation.

Every strategy test runs twice: against the compiled extension (`module`) and
against the plain-Python twin in tests/peer (`peer`). The compiled module is
never skipped: if it cannot be imported, its half of the suite fails.
"""

import importlib
import itertools
import os
import shutil
import signal
import sys
from pathlib import Path

import pytest
from orvan_ctastrategy.qmr import Direction, Offset

sys.path.insert(0, str(Path(__file__).parent / "peer"))

# A suite started under nohup inherits SIGHUP ignored, and one started in the background of a
# script (`nohup bash .ci/run &`) SIGINT too; exec passes an ignored signal on to every child, and
# the programs rightly leave an ignored signal alone, so the tests that hang up on a child or
# interrupt it need the dispositions a terminal gives.
if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The sanitized test run preloads its runtimes into this process; the browser is not built for them.
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")

IMPLEMENTATIONS = {"module": "wq_minute_ib", "peer": "wq_minute_ib_peer"}

ORDER_OPS = {
    (Direction.LONG, Offset.OPEN): "buy",
    (Direction.SHORT, Offset.CLOSE): "sell",
    (Direction.SHORT, Offset.OPEN): "short",
    (Direction.LONG, Offset.CLOSE): "cover",
}


class RecordingEngine:
    """Answers the cta_engine protocol and records every call, in order, in `calls`.

    Records: ("write_log", msg), ("load_bar", days), ("load_tick", days),
    ("put_event",), ("get_pricetick",), ("cancel_order", vt_orderid),
    ("cancel_all",) and (op, price, volume) for orders, op being the
    strategy's order call ("buy", "sell", "short", "cover").

    `pricetick` is what get_pricetick returns; `order_ids` builds the value
    send_order returns (a fresh list per call); `fail(target, exc)` makes a
    call raise `exc` after it has been recorded, where target is an operation
    name ("write_log", "buy", ...) or one whole record such as
    ("write_log", "orvix: get_signal BUY").
    """

    def __init__(self, pricetick=0.5):
        self.pricetick = pricetick
        self.calls = []
        self.callers = []  # the strategy object passed with each call
        self.returned = []  # every value send_order handed back
        self.failures = {}
        self.order_ids = (["ORD.%d" % n] for n in itertools.count(1))

    def fail(self, target, exc):
        self.failures[target] = exc

    def clear(self):
        del self.calls[:]
        del self.callers[:]
        del self.returned[:]

    def _record(self, strategy, record):
        self.calls.append(record)
        self.callers.append(strategy)
        exc = self.failures.get(record, self.failures.get(record[0]))
        if exc is not None:
            raise exc

    def write_log(self, msg, strategy):
        self._record(strategy, ("write_log", msg))

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        self._record(callback.__self__, ("load_bar", days))

    def load_tick(self, vt_symbol, days, callback):
        self._record(callback.__self__, ("load_tick", days))

    def put_strategy_event(self, strategy):
        self._record(strategy, ("put_event",))

    def get_pricetick(self, strategy):
        self._record(strategy, ("get_pricetick",))
        return self.pricetick

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        assert (stop, lock) == (False, False)
        self._record(strategy, (ORDER_OPS[direction, offset], price, volume))
        ids = next(self.order_ids)
        self.returned.append(ids)
        return ids

    def cancel_order(self, strategy, vt_orderid):
        self._record(strategy, ("cancel_order", vt_orderid))

    def cancel_all(self, strategy):
        self._record(strategy, ("cancel_all",))


@pytest.fixture
def engine():
    return RecordingEngine()


@pytest.fixture(params=list(IMPLEMENTATIONS))
def strategy_module(request):
    return importlib.import_module(IMPLEMENTATIONS[request.param])


@pytest.fixture(scope="module")
def browser():
    """The system's headless Chromium through chromedriver, its console log kept for the tests to read."""
    from selenium import webdriver  # only the browser tests need it

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver")
    assert chromium and driver_path, "chromium and chromedriver are needed (apt-get install chromium chromium-driver)"
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1800",
    ):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_ENV}
    service = webdriver.ChromeService(executable_path=driver_path, env=env)
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()
