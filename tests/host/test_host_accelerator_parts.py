"""The compiled pieces one by one: records, the tick rows, the replay loop, the collector.

What a record does as a Python object is compared between the two hosts in child processes;
the replay loop and the tick rows are compared in-process with their Python references, which
the backtester keeps importable beside them.
"""

import gc
import json
import os
import subprocess
import sys
import weakref
from datetime import datetime

import numpy as np
import pytest
from orvan_ctastrategy.qmr import ArrayManager, BarGenerator, Exchange, TickData, _accelerator
from waiting import seconds
from wq_backtest.data.market_data import TickSeries
from wq_backtest.run import tick_loop

speedups = _accelerator.speedups
replay = tick_loop._replay  # the backtester's compiled replay, None on the reference
compiled_rows = pytest.mark.skipif(not tick_loop.COMPILED, reason="needs the compiled host and replay")
compiled_loop = pytest.mark.skipif(replay is None, reason="needs the compiled replay (this run is the reference)")

RECORD_SCRIPT = r"""
import copy, dataclasses, pickle
from datetime import datetime
from orvan_ctastrategy.qmr import BarData, Exchange, TickData

def show(label, f):
    try:
        value = f()
    except Exception as exc:
        value = f"{type(exc).__name__}: {exc}"
    print(label, "=", repr(value))

dt = datetime(2024, 3, 5, 9, 30, 1, 500000)
t = TickData("IB2406", Exchange.CFFEX, dt, volume=5, last_price=3000.2, gateway_name="G")
show("repr", lambda: repr(t))
show("eq", lambda: (t == TickData("IB2406", Exchange.CFFEX, dt, volume=5, last_price=3000.2, gateway_name="G"),
                    t == TickData("IB2406", Exchange.CFFEX, dt), t == 1, t != t))
show("types", lambda: [type(getattr(t, f.name)).__name__ for f in dataclasses.fields(t)])
show("fields", lambda: [f.name for f in dataclasses.fields(TickData)] + [f.name for f in dataclasses.fields(BarData)])
show("match_args", lambda: TickData.__match_args__)
show("pickle", lambda: pickle.loads(pickle.dumps(t)) == t)
show("copy", lambda: (copy.copy(t) == t, copy.deepcopy(t) == t, copy.copy(t) is not t))
show("replace", lambda: dataclasses.replace(t, last_price=1.0))
show("asdict", lambda: dataclasses.asdict(t))
show("hash", lambda: hash(t))
show("new attribute", lambda: setattr(t, "extra", 1))
show("missing args", lambda: TickData("IB2406"))
show("bad keyword", lambda: TickData("IB2406", Exchange.CFFEX, dt, price=1.0))
show("too many", lambda: TickData(*range(30)))
show("vt_symbol", lambda: (t.vt_symbol, BarData("X", Exchange.LOCAL, dt).vt_symbol))
del t.name
show("deleted", lambda: t.name)
show("deleted again", lambda: delattr(t, "name"))
show("bar", lambda: repr(BarData("X", Exchange.LOCAL, dt, open_price=1.5)))
show("names", lambda: (TickData.__name__, TickData.__qualname__, TickData.__module__, BarData.__module__))
show("bare new", lambda: repr(TickData.__new__(TickData)))
"""


def run_both(script):
    outputs = []
    for pure in (False, True):
        env = dict(os.environ)
        env.pop("WQ_RUN_PURE_PYTHON", None)
        if pure:
            env["WQ_RUN_PURE_PYTHON"] = "1"
        done = subprocess.run(
            [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=seconds(120)
        )
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    return outputs


def test_records_behave_as_the_dataclasses_do():
    compiled, reference = run_both(RECORD_SCRIPT)
    assert compiled.splitlines() == reference.splitlines()
    assert "TypeError: TickData.__init__() missing 2 required positional arguments" in reference
    # From 3.13 on the interpreter names the type of an unset slot by its fully qualified name.
    shown = "orvan_ctastrategy.qmr.records.TickData" if sys.version_info >= (3, 13) else "TickData"
    assert f"AttributeError: '{shown}' object has no attribute 'name'" in reference


def columns(n=40, quotes=True):
    rng = np.random.default_rng(5)
    times = np.datetime64("2024-03-05T09:00", "us") + np.cumsum(rng.integers(0, 2_000_000, n)).astype("m8[us]")
    price = np.round(3000 + rng.standard_normal(n).cumsum(), 1)
    volume = np.cumsum(rng.integers(0, 9, n)).astype(float)
    bid, ask = (price - 0.2, price + 0.2) if quotes else (None, None)
    return TickSeries("t", times, price, volume, bid, ask)


@compiled_rows
@pytest.mark.parametrize("quotes", [True, False])
def test_tick_rows_hold_what_the_reference_rows_hold(quotes):
    series = columns(quotes=quotes)
    fast = list(tick_loop.tick_rows(series, 3, 30, "IB2406", Exchange.CFFEX, "BT"))
    cls = tick_loop.tick_class("IB2406", Exchange.CFFEX, "BT")
    bids, asks = tick_loop._quotes(series)
    slow = list(tick_loop.reference_rows(series, 3, 30, cls, bids, asks))
    assert len(fast) == len(slow) == 27
    for a, b in zip(fast, slow):
        assert type(a) is TickData
        for name in TickData.__dataclass_fields__:
            x, y = getattr(a, name), getattr(b, name)
            assert (type(x), x) == (type(y), y), name
        assert a.datetime is a.datetime  # made once, then kept


@compiled_rows
@pytest.mark.parametrize(
    "change, error",
    [
        (lambda c: {**c, "times": c["times"].astype("M8[us]")}, "cannot include dtype"),
        (lambda c: {**c, "last_price": c["last_price"].astype(np.float32)}, "last_price must be a 1-D column"),
        (lambda c: {**c, "volume": c["volume"][:10]}, "volume has 10 rows, fewer than the 30 asked for"),
        (lambda c: {**c, "times": np.full(40, np.iinfo(np.int64).min)}, "row 3 is not a valid datetime"),
        (lambda c: {**c, "bid_price_1": None}, "give both quote columns or neither"),
        (lambda c: {**c, "start": 31}, "rows 31..30 are no range"),
    ],
    ids=["datetime64", "float32", "short", "NaT", "one-quote", "backwards"],
)
def test_tick_rows_refuse_columns_they_cannot_read(change, error):
    s = columns()
    given = dict(
        times=s.times.view(np.int64),
        last_price=s.last_price,
        volume=s.volume,
        bid_price_1=s.bid_price_1,
        ask_price_1=s.ask_price_1,
        start=3,
        stop=30,
        symbol="X",
        exchange=Exchange.LOCAL,
        gateway_name="G",
    )
    with pytest.raises((TypeError, ValueError)) as caught:
        replay.TickRows(**change(given))
    assert error in str(caught.value)


class Holder:
    def __init__(self):
        self.seen = []
        self._tick = None


class PropertyHolder(Holder):
    @property
    def _tick(self):
        return self.seen[-1] if self.seen else None

    @_tick.setter
    def _tick(self, tick):
        self.seen.append(("stored", tick))


def loop_log(drive, holder_class, triggers, buy_at, sell_at, fail_at=None):
    holder = holder_class()
    log = holder.seen

    def match(tick, index):
        log.append(("match", tick, index, type(index).__name__))
        triggers[0] = triggers[0] - 1  # the broker moves the triggers; the next test sees it

    def on_tick(tick):
        log.append(("on_tick", tick, holder._tick is tick if holder_class is Holder else None))
        if tick == fail_at:
            raise ZeroDivisionError("from on_tick")

    error = None
    try:
        drive(iter(range(100, 108)), buy_at, sell_at, triggers, match, on_tick, holder, 5)
    except ZeroDivisionError as exc:
        error = str(exc)
    return log, triggers, error


@compiled_loop
@pytest.mark.parametrize("holder_class", [Holder, PropertyHolder])
@pytest.mark.parametrize(
    "triggers, buy_at, sell_at, fail_at",
    [
        pytest.param(
            [3.0, 9.5],
            [1.0, 4.0, 2.5, 7.0, 3.0, 9.0, 0.5, 8.0],
            [2.0, 9.0, 9.5, 10.0, 1.0, 1.0, 2.0, 3.0],
            None,
            id="floats",
        ),
        pytest.param([3, 9], [1, 4.0, 2, 7, 3.0, 9, 0, 8], [2, 9, 9.0, 10, 1, 1, 2, 3], None, id="ints-and-floats"),
        pytest.param([float("inf"), float("-inf")], [1.0] * 8, [2.0] * 8, None, id="notice-pending"),
        pytest.param([3.0, 9.5], [1.0, 4.0, 2.5], [2.0, 9.0, 9.5, 10.0], None, id="shortest-column-ends-it"),
        pytest.param([3.0, 9.5], [1.0, 4.0, 2.5, 7.0], [2.0, 9.0, 9.5, 10.0], 102, id="on_tick-raises"),
        pytest.param([3.0, 9.5], np.array([1.0, 4.0, 2.5, 7.0]), (2.0, 9.0, 9.5, 10.0), None, id="other-sequences"),
    ],
)
def test_the_compiled_replay_loop_makes_the_reference_loops_calls(holder_class, triggers, buy_at, sell_at, fail_at):
    fast = loop_log(replay.drive_ticks, holder_class, list(triggers), buy_at, sell_at, fail_at)
    slow = loop_log(tick_loop.reference_drive_ticks, holder_class, list(triggers), buy_at, sell_at, fail_at)
    assert fast == slow
    assert any(entry[0] == "match" for entry in slow[0]) or triggers[0] == float("inf")


def collected(make):
    """Whether the collector frees a cycle that make() builds around a weakly referenced object."""

    class Anchor:
        pass

    anchor = Anchor()
    make(anchor)
    ref = weakref.ref(anchor)
    del anchor
    gc.collect()
    return ref() is None


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(
            lambda a: setattr(a, "tick", TickData("X", Exchange.LOCAL, datetime(2024, 1, 1), name=a)), id="tick-field"
        ),
        pytest.param(lambda a: setattr(a, "bg", BarGenerator(lambda bar: a)), id="bar-generator-callback"),
        pytest.param(lambda a: (setattr(a, "am", ArrayManager(3)), setattr(a.am, "inited", a)), id="window-field"),
    ],
)
def test_cycles_through_host_objects_are_collected(make):
    assert collected(make)


TICK_API_SCRIPT = r"""
import json, os
from orvan_ctastrategy import qmr
header = os.path.join(qmr.get_include(), "orvan_qmr", "tick_api.h")
print(json.dumps({"api": repr(qmr.tick_api).split(" at ")[0], "header": os.path.isfile(header)}))
"""


def test_the_host_publishes_its_tick_interface_only_with_compiled_records():
    compiled, reference = (json.loads(out.splitlines()[-1]) for out in run_both(TICK_API_SCRIPT))
    if speedups is not None:
        assert compiled == {"api": '<capsule object "orvan_ctastrategy.qmr.tick_api"', "header": True}
    # On the Python reference there are no compiled records to make; the header ships either way.
    assert reference == {"api": "None", "header": True}


@compiled_rows
@pytest.mark.parametrize(
    "stand_in",
    [
        pytest.param("None", id="none"),
        pytest.param("__import__('datetime').datetime_CAPI", id="another-capsule"),
    ],
)
def test_the_replay_refuses_a_host_interface_that_is_not_the_tick_api(stand_in):
    # A fresh interpreter: the replay fetches the host's table once, at its first TickRows.
    script = f"""
import numpy as np
from orvan_ctastrategy import qmr
from wq_backtest.run import tick_loop
qmr.tick_api = {stand_in}
col = np.zeros(3)
try:
    tick_loop._replay.TickRows(col.view(np.int64), col, col, None, None, 0, 3, "X", qmr.Exchange.LOCAL, "G")
except Exception as exc:
    print(type(exc).__name__, exc)
"""
    env = {k: v for k, v in os.environ.items() if k != "WQ_RUN_PURE_PYTHON"}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=seconds(120))
    assert done.returncode == 0, done.stderr
    assert 'PyCapsule_Import "orvan_ctastrategy.qmr.tick_api" is not valid' in done.stdout, done.stdout
