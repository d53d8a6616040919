"""Shared fixtures: a recording stand-in for the strategy engine and the choice of implementation.

Every strategy test runs twice: against the compiled extension (`module`) and
against the plain-Python twin in tests/twin (`twin`). The compiled module is
never skipped: if it cannot be imported, its half of the suite fails.
"""

import importlib
import itertools
import json
import os
import shutil
import signal
import sys
from pathlib import Path

import pytest
from orvan_ctastrategy.qmr import Direction, Offset

sys.path.insert(0, str(Path(__file__).parent / "twin"))

# A suite started under nohup inherits SIGHUP ignored, and one started in the background of a
# non-interactive shell (`bash .ci/run &`) inherits SIGINT and SIGQUIT ignored; exec passes an
# ignored signal on to every child, and the programs rightly leave an ignored signal alone (Python
# installs no KeyboardInterrupt handler then), so the tests that hang up on a child or interrupt it
# need the dispositions a terminal gives. SIGINT gets Python's own handler here, which exec resets
# to the default in each child.
if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGQUIT) == signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)

# What the programs under test keep in the user's folders goes under pytest's base temp instead: set
# once for the session, in os.environ, so that every process a test starts inherits it. (Under xdist
# each worker points them at its own base temp.) XDG_CONFIG_HOME stays: pip's configuration is there.
SESSION_FOLDERS = {
    "WQ_BACKTEST_CACHE_DIR": "wq-backtest-cache",  # column copies and the long default data set
    "MPLCONFIGDIR": "matplotlib",  # matplotlib's font list, else ~/.cache/matplotlib
    "DASK_TEMPORARY_DIRECTORY": "dask",  # the Dask workers' scratch space, else $TMPDIR/dask-scratch-space
    "PIP_CACHE_DIR": "pip",  # the packaging tests' installs into fresh environments, else ~/.cache/pip
    "HYPOTHESIS_STORAGE_DIRECTORY": "hypothesis",  # its example database, else .hypothesis/ in the checkout
}


def _user_cache_folder():
    """The wq-backtest folder of the user's real cache directory, as the programs would find it; None
    where the backtester is not installed (the module's tests alone on another interpreter), which
    then writes no cache to guard."""
    try:
        import platformdirs
    except ImportError:
        return None
    return Path(platformdirs.user_cache_dir("wq-backtest", appauthor=False))


_RUN_BASE = pytest.StashKey()
_USER_CACHE = pytest.StashKey()


@pytest.hookimpl(trylast=True)  # after the tmp_path plugin has read --basetemp
def pytest_configure(config):
    base = config._tmp_path_factory.getbasetemp()
    user_cache = _user_cache_folder()
    if not hasattr(config, "workerinput") and user_cache is not None:  # the controller, or the only process
        config.stash[_RUN_BASE] = base.resolve()
        config.stash[_USER_CACHE] = user_cache
    for name, folder in SESSION_FOLDERS.items():
        path = base / "session" / folder
        path.mkdir(parents=True, exist_ok=True)
        os.environ[name] = str(path)
    if "hypothesis.configuration" in sys.modules:  # its plugin is loaded first and may have read the variable
        sys.modules["hypothesis.configuration"].set_hypothesis_home_dir(os.environ["HYPOTHESIS_STORAGE_DIRECTORY"])


def _entries_from(cache, base):
    """Column cache entries under ``cache`` whose source file lies under ``base``."""
    found = []
    for meta in cache.glob("columns/*/*/meta.json"):
        try:
            recorded = json.loads(meta.read_text(encoding="utf-8"))
            sources = [recorded.get("path"), recorded.get("source")]
        except (OSError, ValueError, RecursionError, AttributeError):
            continue
        if any(isinstance(s, str) and s.startswith(f"{base}{os.sep}") for s in sources):
            found.append(meta.parent)
    return found


def pytest_sessionfinish(session, exitstatus):
    """Fails the run if a test left a column copy of one of its files in the user's real cache.

    Only entries of files under this run's base temp count: other programs (and other test runs)
    may use that cache meanwhile, and are none of this run's business.
    """
    base = session.config.stash.get(_RUN_BASE, None)
    if base is None:
        return
    leaked = _entries_from(session.config.stash[_USER_CACHE], base)
    if leaked:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        text = f"the suite wrote into the user's cache: {', '.join(map(str, leaked))}"
        if reporter is not None:
            reporter.write("\n")
            reporter.write_line(text, red=True)
        else:
            sys.stderr.write(text + "\n")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


# The sanitized test run preloads its runtimes into this process; the browser is not built for them.
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")

IMPLEMENTATIONS = {"module": "wq_minute_ib", "twin": "wq_minute_ib_twin"}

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


# Where the browser keeps its crash-report settings, desktop-settings cache and singleton folders.
BROWSER_FOLDERS = {"XDG_CONFIG_HOME": "cfg", "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "run", "TMPDIR": "t"}


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    """The system's headless Chromium through chromedriver, its console log kept for the tests to read.

    Its crash-report settings, its desktop-settings cache and its singleton folders go under
    pytest's temp, not into the user's ~/.config, ~/.cache and $TMPDIR.
    """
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
    home = tmp_path_factory.mktemp("br")  # short: a socket's path goes under TMPDIR
    for name, folder in BROWSER_FOLDERS.items():
        env[name] = str(home / folder)
        os.mkdir(env[name], 0o700)
    service = webdriver.ChromeService(executable_path=driver_path, env=env)
    driver = webdriver.Chrome(options=options, service=service)
    # Generous: on a busy machine a page of a long test takes many times its idle load time.
    driver.set_page_load_timeout(300)
    driver.set_script_timeout(120)
    yield driver
    driver.quit()
