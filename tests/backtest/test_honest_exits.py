"""Every exit says what happened: a strategy that exits or interrupts itself is a failed run, infinite or absurd
contract, cost and price figures are refused in one line, and no NaN or raw numpy warning reaches the user."""

import json
import math
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from hand_made import TICKS
from wq_backtest import BacktestConfig, SettingError, load_market_data, run_backtest
from wq_backtest.cli import main

HERE = Path(__file__).resolve().parent

STRATEGY = """
import sys
import uuid
from orvan_ctastrategy.qmr import CtaTemplate

RAISE = {raise_!r}
WHERE = {where!r}


class Exiting(CtaTemplate):
    author = "tests"
    WQ1: int = 3
    parameters = ["WQ1"]
    variables = []

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        super().__init__(cta_engine, strategy_name, vt_symbol, setting)
        self.step("__init__")

    def step(self, name):
        if name == WHERE:
            raise eval(RAISE)

    def on_init(self):
        self.step("on_init")

    def on_start(self):
        self.trading = True
        self.step("on_start")

    def on_tick(self, tick):
        self.step("on_tick")

    def on_stop(self):
        self.step("on_stop")


if WHERE == "import":
    raise eval(RAISE)
"""

RAISED = {
    "SystemExit(0)": "SystemExit",
    "SystemExit('done')": "SystemExit: done",
    "KeyboardInterrupt()": "KeyboardInterrupt",
    "GeneratorExit()": "GeneratorExit",
}


@pytest.fixture
def exiting(tmp_path, monkeypatch):
    """exiting(raise_, where) -> MODULE:CLASS of a strategy that raises ``raise_`` in callback ``where``."""

    def make(raise_, where):
        name = f"exiting_{uuid.uuid4().hex}"  # a module name of its own: every strategy is imported afresh
        (tmp_path / f"{name}.py").write_text(STRATEGY.format(raise_=raise_, where=where), encoding="utf-8")
        return f"{name}:Exiting"

    monkeypatch.syspath_prepend(str(tmp_path))
    return make


@pytest.mark.parametrize("raise_", sorted(RAISED))
@pytest.mark.parametrize("where", ["__init__", "on_init", "on_start", "on_tick", "on_stop", "import"])
def test_a_strategy_that_exits_or_interrupts_itself_fails_the_run(write_csv, tmp_path, capsys, exiting, raise_, where):
    data = write_csv(TICKS)
    out = tmp_path / "out"
    args = ["--data", str(data), "--strategy", exiting(raise_, where), "--history-days", "0", "--no-progress"]
    code = main([*args, "--out", str(out)])
    captured = capsys.readouterr()
    err = captured.err.splitlines()
    assert code == 3 and captured.out == ""
    assert len(err) == 1 and err[0].startswith("wq-backtest: error: the strategy failed in ")
    assert RAISED[raise_] in err[0]
    assert ("import of" in err[0]) if where == "import" else (where in err[0])
    assert not out.exists()


def test_the_api_raises_a_strategy_error_for_a_system_exit(write_csv, exiting):
    from wq_backtest import StrategyError
    from wq_backtest.run.strategy_loader import load_strategy_class

    cls = load_strategy_class(exiting("SystemExit(0)", "on_tick"))
    with pytest.raises(StrategyError, match="on_tick.*SystemExit"):
        run_backtest(cls, {}, load_market_data(write_csv(TICKS)), BacktestConfig(history_days=0))


def test_a_sweep_whose_strategy_exits_records_every_trial_as_failed(tmp_path, exiting, capsys):
    sys.path.insert(0, str(HERE.parent / "sweep"))
    try:
        from sweep_helpers import read_results, write_ticks
    finally:
        sys.path.pop(0)
    ticks = write_ticks(tmp_path / "ticks.csv", days=3, minutes=10)
    strategy = exiting("SystemExit(0)", "on_tick")
    out = tmp_path / "sweep"
    code = main(
        [
            "sweep",
            "--data",
            str(ticks),
            "--strategy",
            strategy,
            "--vary",
            "WQ1=3:5",
            "--workers",
            "2",
            "--history-days",
            "1",
            "--no-progress",
            "--out",
            str(out),
        ]
    )
    captured = capsys.readouterr()
    # Every trial failed: the sweep says so and exits 3, as a single run whose strategy fails.
    assert code == 3, captured.err
    assert "every trial failed (3 of 3)" in captured.err and "SystemExit" in captured.err
    rows = read_results(out / "results.csv")
    assert len(rows) == 3 and all(r["status"] == "failed" and "SystemExit" in r["error"] for r in rows)
    assert "3 failed" in captured.out


def test_a_sweep_whose_strategy_exits_at_import_fails_in_one_line(tmp_path, exiting, capsys):
    code = main(
        ["sweep", "--strategy", exiting("SystemExit(0)", "import"), "--no-progress", "--out", str(tmp_path / "s")]
    )
    err = capsys.readouterr().err.splitlines()
    assert code == 3 and len(err) == 1 and "SystemExit" in err[0]
    assert not (tmp_path / "s").exists()


ENDING = """
import os
from wq_minute_ib import WQibMinute

WHERE = {where!r}


class Ending(WQibMinute):
    def on_init(self):
        if WHERE == "on_init":
            os._exit(0)
        super().on_init()

    def on_bar(self, bar):
        if WHERE == "on_bar":
            os._exit(0)
        super().on_bar(bar)
"""
ENTRY_POINTS = {
    "wq-backtest": lambda: [str(Path(sys.executable).with_name("wq-backtest"))],
    "python -m wq_backtest": lambda: [sys.executable, "-m", "wq_backtest"],
    "python -m wq_backtest.cli": lambda: [sys.executable, "-m", "wq_backtest.cli"],
}


@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
@pytest.mark.parametrize("where, during", [("on_init", "on_init"), ("on_bar", "the tick replay")])
def test_a_strategy_that_ends_the_process_fails_the_run_in_one_line(write_csv, tmp_path, entry, where, during):
    # Three minutes of ticks: the bars of the first two reach on_bar.
    rows = [f"2024-01-02 09:0{i // 60}:{i % 60:02d},{100 + i % 7},{i + 1}" for i in range(180)]
    data = write_csv("datetime,last_price,volume\n" + "\n".join(rows) + "\n")
    (tmp_path / "ending_strategy.py").write_text(ENDING.format(where=where), encoding="utf-8")
    out = tmp_path / "out"
    done = subprocess.run(
        [*entry(), "--data", str(data), "--strategy", "ending_strategy:Ending", "--history-days", "0"]
        + ["--set", "WQ1=1", "--out", str(out), "--no-progress", "--no-chart"],
        cwd=tmp_path,
        env=dict(os.environ, PYTHONPATH=str(tmp_path), WQ_BACKTEST_CACHE_DIR=str(tmp_path / "cache")),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 3 and done.stdout == "", done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"wq-backtest: error: the strategy ended the process during {during} "), line
    assert "no output was written" in line
    assert not out.exists() and not (tmp_path / "out.failed").exists()


WAITING = """
import os
import time
from wq_minute_ib import WQibMinute


class Waiting(WQibMinute):
    def on_start(self):
        super().on_start()
        open(os.environ["WQ_TEST_STARTED"], "w").close()  # the run is under way, its output staged

    def on_tick(self, tick):
        while True:  # a run that ends only when it is made to
            time.sleep(0.05)
"""


def _start_waiting_run(write_csv, tmp_path):
    rows = [f"2024-01-02 09:{i // 60:02d}:{i % 60:02d},{100 + i % 7},{i + 1}" for i in range(180)]
    data = write_csv("datetime,last_price,volume\n" + "\n".join(rows) + "\n")
    (tmp_path / "waiting_strategy.py").write_text(WAITING, encoding="utf-8")
    started = tmp_path / "started"
    env = dict(
        os.environ,
        PYTHONPATH=str(tmp_path),
        WQ_BACKTEST_CACHE_DIR=str(tmp_path / "cache"),
        WQ_TEST_STARTED=str(started),
    )
    child = subprocess.Popen(
        [str(Path(sys.executable).with_name("wq-backtest")), "--data", str(data), "--strategy"]
        + ["waiting_strategy:Waiting", "--history-days", "0", "--out", str(tmp_path / "out"), "--no-chart"],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,  # its own group, as a terminal gives a command
    )
    deadline = time.monotonic() + 120  # generous: a busy machine starts a run slowly
    while not started.exists():
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, "the run never started"
        time.sleep(0.02)
    return child


def _state_and_parent(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None, None
    return fields[0], int(fields[1])


def _children(pid):
    return [int(e) for e in os.listdir("/proc") if e.isdigit() and _state_and_parent(e)[1] == pid]


def _running(pid):
    state, _ = _state_and_parent(pid)
    return state is not None and state != "Z"


@pytest.mark.parametrize("signame, code", [("SIGINT", 130), ("SIGTERM", 143), ("SIGHUP", 129)])
@pytest.mark.parametrize("to", ["the process", "its process group"])
def test_a_signal_to_a_run_ends_it_once_with_one_line_and_nothing_left(write_csv, tmp_path, signame, code, to):
    """However it is sent (kill PID, or to the whole group as a terminal's Ctrl-C is), the run gets the
    signal once: a second one would break the clean-up half-way and leave its staging folder behind."""
    child = _start_waiting_run(write_csv, tmp_path)
    try:
        number = getattr(signal, signame)
        os.kill(child.pid, number) if to == "the process" else os.killpg(child.pid, number)
        printed, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == code, err
    lines = [line for line in err.splitlines() if line.strip()]
    expected = "wq-backtest: interrupted" if signame == "SIGINT" else f"wq-backtest: ended by signal {number}"
    assert lines[-1] == expected and "Traceback" not in err, err
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".out")) == []
    assert not (tmp_path / "out").exists()


def test_a_run_killed_outright_leaves_no_process_running(write_csv, tmp_path):
    child = _start_waiting_run(write_csv, tmp_path)
    inner = _children(child.pid)  # the process the run happens in, where there is one
    try:
        os.kill(child.pid, signal.SIGKILL)  # the process the shell started, alone
        child.wait(timeout=120)
        deadline = time.monotonic() + 120  # generous: an event (a process ending) polled for
        while left := [p for p in inner if _running(p)]:
            assert time.monotonic() < deadline, f"still running: {left}"
            time.sleep(0.02)
    finally:
        for pid in inner:
            if _running(pid):
                os.kill(pid, signal.SIGKILL)
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == -signal.SIGKILL


@pytest.mark.parametrize(
    "option, value, reason",
    [
        ("--size", "inf", "finite"),
        ("--size", "1e308", "at most"),
        ("--capital", "inf", "finite"),
        ("--capital", "-inf", "finite"),
        ("--capital", "1e300", "at most"),
        ("--rate", "inf", "finite"),
        ("--rate", "2", "at most"),
        ("--slippage", "inf", "finite"),
        ("--slippage", "1e30", "at most"),
        ("--pricetick", "inf", "finite"),
        ("--pricetick", "nan", "a number"),
    ],
)
def test_infinite_or_absurd_contract_and_cost_figures_are_refused(write_csv, tmp_path, capsys, option, value, reason):
    data = write_csv(TICKS)
    code = main(
        ["--data", str(data), f"{option}={value}", "--history-days", "0", "--no-progress", "--out", str(tmp_path / "o")]
    )
    err = capsys.readouterr().err.splitlines()
    assert code == 2 and len(err) == 1
    assert option.lstrip("-") in err[0] and reason in err[0]
    assert not (tmp_path / "o").exists()
    with pytest.raises(SettingError):
        BacktestConfig(**{option.lstrip("-"): float(value)})


PRICE_ROW = "2024-01-02 09:00:01.000,{price},{volume},{bid},{ask}"


@pytest.mark.parametrize(
    "column, fields",
    [
        ("last_price", {"price": "1e308"}),
        ("last_price", {"price": "inf"}),
        ("last_price", {"price": "1e10"}),
        ("volume", {"volume": "1e300"}),
        ("volume", {"volume": "18446744073709551616"}),
        ("bid_price_1", {"bid": "1e308"}),
        ("ask_price_1", {"ask": "-inf"}),
    ],
)
@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_infinite_or_absurd_prices_and_volumes_in_data_are_refused_naming_the_place(
    tmp_path, capsys, column, fields, form
):
    row = {**dict(price="100.0", volume="5", bid="99.5", ask="100.5"), **fields}
    text = "datetime,last_price,volume,bid_price_1,ask_price_1\n2024-01-02 09:00:00.000,100.0,1,99.5,100.5\n"
    text += PRICE_ROW.format(**row) + "\n2024-01-02 09:00:02.000,100.0,6,99.5,100.5\n"
    path = tmp_path / "ticks.csv"
    path.write_text(text)
    where = "line 3"
    if form == "parquet":
        table = pa.csv.read_csv(path, convert_options=pa.csv.ConvertOptions(column_types={"datetime": pa.string()}))
        path = tmp_path / "ticks.parquet"
        pq.write_table(table, path)
        where = "row 2"
    code = main(["--data", str(path), "--history-days", "0", "--no-progress", "--out", str(tmp_path / "o")])
    err = capsys.readouterr().err.splitlines()
    assert code == 2 and len(err) == 1, err
    assert str(path) in err[0] and where in err[0] and repr(column) in err[0]


def test_large_but_allowed_figures_give_finite_numbers_and_no_warning(tmp_path):
    """The extremes every limit allows, on a run that loses everything: a bankrupt account's undefined figures
    are null and n/a, never NaN, and numpy says nothing (warnings are errors in the child)."""
    lines = ["datetime,last_price,volume,bid_price_1,ask_price_1"]
    for i in range(3 * 600):
        day, second = divmod(i, 600)
        price = 9e8 + (i % 37) * 1e6 * (1 if (i // 60) % 2 else -1)
        lines.append(
            f"2024-01-0{2 + day} 09:{second // 60:02d}:{second % 60:02d}.000,{price},{i},{price - 1e6},{price + 1e6}"
        )
    data = tmp_path / "ticks.csv"
    data.write_text("\n".join(lines) + "\n")
    out = tmp_path / "out"
    done = subprocess.run(
        [
            sys.executable,
            "-W",
            "error",
            "-m",
            "wq_backtest",
            "--data",
            str(data),
            "--size",
            "1e9",
            "--capital",
            "1e15",
            "--rate",
            "1",
            "--slippage",
            "1e9",
            "--set",
            "vol=1000",
            "--set",
            "WQ1=2",
            "--set",
            "WQ2=3",
            "--history-days",
            "1",
            "--no-progress",
            "--out",
            str(out),
        ],
        capture_output=True,
        text=True,
        env=dict(os.environ),
    )
    assert done.returncode == 0, done.stderr
    # Nothing but the run's own warning that two days of test period say little.
    assert done.stderr == (
        "wq-backtest: warning: the test period holds 2 trading day(s), fewer than 3: "
        "its statistics say little; give more data or fewer history days\n"
    )
    assert "nan" not in done.stdout.lower() and "inf" not in done.stdout.lower()

    def no_constants(name):
        raise AssertionError(f"summary.json holds {name}")

    summary = json.loads((out / "summary.json").read_text(), parse_constant=no_constants)
    numbers = [v for v in summary.values() if isinstance(v, float)]
    assert numbers and all(math.isfinite(v) for v in numbers)
    assert summary["end_balance"] < 0  # the run did lose everything: the undefined figures were met
    assert summary["daily_return_pct"] is None


@pytest.mark.parametrize(
    "data, config, setting, message",
    [
        ("ticks.csv", None, {}, "data must be MarketData"),
        (None, None, {}, "data must be MarketData"),
        ({"times": []}, None, {}, "data must be MarketData"),
        ("market", {"size": 10}, {}, "config must be a BacktestConfig"),
        ("market", "config.json", {}, "config must be a BacktestConfig"),
        ("market", None, "WQ1=3", "setting must be a dict"),
    ],
)
def test_run_backtest_says_which_argument_is_wrong(write_csv, data, config, setting, message):
    from wq_backtest.run.strategy_loader import load_strategy_class

    market = load_market_data(write_csv(TICKS))
    data = market if data == "market" else data
    with pytest.raises(TypeError, match=message):
        run_backtest(load_strategy_class(), setting, data, config)


@pytest.mark.parametrize(
    "strategy, code, words, log",
    [
        ("MessageCannotPrint", 3, "on_tick at 2024-01-02 09:00:00.000: TextRaises: <unprintable TextRaises>", None),
        (
            "MessageWithSurrogate",
            3,
            r"on_tick at 2024-01-02 09:00:00.000: ValueError: bad \udcff and \ud800 text",
            None,
        ),
        ("LogLineWithSurrogate", 0, None, r"odd \udcff and \ud800 log line"),
        ("LogsThenRaises", 3, r"ValueError: bad \ud800 text", r"the strategy raised in on_tick"),
        ("MissingParameter", 2, "MissingParameter.parameters names 'nope', which the class does not define", None),
    ],
)
def test_text_the_terminal_cannot_take_still_ends_in_one_line(write_csv, tmp_path, strategy, code, words, log):
    """An exception that cannot be turned into text, lone surrogates in a message or a log line, a parameter
    list naming what the class lacks: the run's usual one line and exit status, log.txt written escaped."""
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE.parent), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "wq_backtest",
            "--data",
            write_csv(TICKS),
            "--strategy",
            f"unprintable_strategies:{strategy}",
        ]
        + ["--history-days", "0", "--out", str(out), "--no-chart", "--no-report"],
        env=env,
        capture_output=True,
        text=True,
        errors="strict",  # what reaches the terminal is UTF-8, every character of it
        timeout=300,
    )
    assert done.returncode == code, done.stderr
    assert "Traceback" not in done.stderr
    if code == 0:
        assert all(line.startswith("wq-backtest: warning: ") for line in done.stderr.splitlines()), done.stderr
    else:
        assert done.stdout == "" and done.stderr.count("\n") == 1
        assert done.stderr.startswith("wq-backtest: error: ")
        assert words in done.stderr
    if log is not None:
        logs = out / "log.txt" if code == 0 else tmp_path / "out.failed" / "log.txt"
        assert log in logs.read_text(encoding="utf-8")
