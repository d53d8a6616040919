"""The compiled module against the plain-Python twin, on random sessions.

Each generated program (a construction with odd settings, then lifecycle
calls, ticks, bars, fills, engine answers changing, fields overwritten or
deleted, calls with wrong arguments) runs once against each implementation,
each with its own recording engine and its own input objects. After every
step the two runs must show the same outcome (return value, or exception type
and message), the same engine calls and probe operations in the same order,
and the same fields read back by name.
"""

import math
import random

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from proof_harness import P, assert_same_runs, compiled_suffix, load_implementations, run_program, session

MODULE, TWIN = load_implementations()


def lit(strategy):
    return strategy.map(lambda v: ("lit", v))


def probe(values, fails=(None,)):
    return st.tuples(st.just("probe"), lit(values), st.sampled_from(fails))


periods = st.one_of(
    lit(st.integers(1, 8)),
    lit(st.integers(1, 8)),
    lit(st.sampled_from([0, -2, True, 2.5, "3", None, 10**100])),
    probe(st.integers(1, 8), (None, None, "lt", "gt", "index")),
    st.just(("np", "int64", 4)),
)
directions = st.one_of(
    lit(st.sampled_from(["buy", "sell"])),
    lit(st.sampled_from(["buy", "sell"])),
    lit(st.sampled_from(["Buy", "buy ", "", "sell\n", None, 1])),
    probe(st.sampled_from(["buy", "sell", "hold"]), (None, None, "eq")),
    st.just(("shadow", "hold")),
    st.just(("np", "str_", "buy")),
)
offsets = st.one_of(
    lit(st.sampled_from(["open", "close"])),
    lit(st.sampled_from(["Open", "close ", None, 0])),
    probe(st.sampled_from(["open", "close"]), (None, "eq")),
    st.just(("shadow", "x")),
)
volumes = st.one_of(lit(st.sampled_from([1, 2, 0.5, "1", None, 10**100, math.nan])), probe(st.just(1)))
flags = st.one_of(
    lit(st.sampled_from([True, False, 1, 0, 1.0, None, "yes"])),
    st.just(("np", "bool_", True)),
    probe(st.booleans(), (None, None, "eq", "bool")),
)
priceticks = st.one_of(
    lit(st.just(0.5)),
    lit(st.just(0.5)),
    lit(st.sampled_from([None, 0, 0.0, 1, False, "", "tick", 2.0])),
    st.just(("list", [])),
    probe(st.sampled_from([0.5, 0]), (None, None, "bool")),
)
order_results = st.one_of(
    lit(st.just("ids")),
    lit(st.sampled_from([None, 0])),
    st.just(("list", [])),
    st.just(("list", [("lit", "X.1")])),
)
prices = st.one_of(
    lit(st.floats(90, 110, allow_nan=False).map(lambda x: round(x, 1))),
    lit(st.floats(90, 110, allow_nan=False).map(lambda x: round(x, 1))),
    lit(st.sampled_from([0.0, 100, math.nan, 1e300])),
    probe(st.sampled_from([101.0, 99.0])),
)

odd_dicts = st.fixed_dictionaries(
    {},
    optional={
        "vol": volumes,
        "direction": directions,
        "offset": offsets,
        "WQ1": periods,
        "WQ2": periods,
        "WQM": periods,
        "unknown": lit(st.just(1)),
    },
).map(lambda d: ("dict", sorted(d.items())))
odd_settings = st.one_of(odd_dicts, odd_dicts, lit(st.sampled_from([None, "vol"])))
# Small windows, so that a few bars bring the indicator and order paths into play.
trading_settings = st.fixed_dictionaries(
    {"WQ1": lit(st.integers(1, 4)), "WQ2": lit(st.integers(1, 5)), "WQM": lit(st.integers(1, 6))},
    optional={"direction": directions, "offset": offsets, "vol": volumes},
).map(lambda d: ("dict", sorted(d.items())))
settings_recipes = st.one_of(odd_settings, trading_settings, trading_settings, trading_settings)
engine_recipes = st.fixed_dictionaries(
    {},
    optional={
        "pricetick": priceticks,
        "order_result": order_results,
        "failures": st.lists(
            st.tuples(
                st.sampled_from(["write_log", "load_bar", "put_event", "get_pricetick", "send_order"]),
                st.integers(1, 40),
            ),
            max_size=3,
        ),
    },
)

fills = st.one_of(
    st.sampled_from(["long", "short", "long", "short", "net", "none", "no-direction", "no-value"]),
    st.tuples(
        st.just("side"),
        st.one_of(lit(st.sampled_from(["多", "空", "x"])), probe(st.just("空")), st.just(("shadow", "x"))),
    ),
)
methods = st.sampled_from(
    ["on_tick", "on_bar", "on_trade", "on_init", "on_start", "on_stop", "get_indicator", "get_signal"]
)
call_forms = st.sampled_from(["none", "one", "two", "keyword", "bad-keyword", "positional-and-keyword"])
advances = st.sampled_from([0.0, 1.0, 20.0, 59.0, 60.0, 61.0, 120.0, 3600.0])
set_fields = st.one_of(
    st.tuples(st.just("set"), st.sampled_from(["grid_ready", "buySig", "sellSig", "trading"]), flags),
    st.tuples(st.just("set"), st.just("direction"), directions),
    st.tuples(st.just("set"), st.just("offset"), offsets),
    st.tuples(st.just("set"), st.just("vol"), volumes),
    st.tuples(st.just("set"), st.just("last_tick"), st.one_of(lit(st.just(None)), probe(st.just(1)))),
)

single_ops = st.one_of(
    st.sampled_from([("init",), ("start",), ("stop",), ("indicator",), ("signal",)]),
    st.tuples(st.just("tick"), advances, prices),
    st.tuples(st.just("tick"), advances, prices),
    st.tuples(st.just("bar"), prices),
    st.tuples(st.just("trade"), fills),
    st.tuples(st.just("engine"), st.just("pricetick"), priceticks),
    st.tuples(st.just("engine"), st.just("order_result"), order_results),
    set_fields,
    st.tuples(
        st.just("delete"),
        st.sampled_from(
            ["S1", "S2", "buySig", "sellSig", "last_tick", "grid_ready", "k", "am", "bg", "key", "direction"]
        ),
    ),
    st.tuples(st.just("call"), methods, call_forms),
).map(lambda op: [op])
# A run of ticks a minute apart: fills the window and produces crossings.
bursts = st.lists(st.floats(95, 105, allow_nan=False).map(lambda x: round(x, 2)), min_size=6, max_size=16).map(
    lambda ps: [("tick", 60.0, ("lit", p)) for p in ps]
)


@st.composite
def programs(draw):
    form = draw(st.sampled_from(["positional"] * 12 + ["keywords", "missing", "extra"]))
    ops = [("construct", draw(settings_recipes), form)]
    ops += draw(
        st.sampled_from(
            [
                [],
                [("start",)],
                [("start",)],
                [("init",), ("start",)],
                [("init",), ("start",)],
                [("start",), ("engine", "pricetick", ("lit", 0.5))],
            ]
        )
    )
    for _ in range(draw(st.integers(3, 14))):
        ops += draw(st.one_of(single_ops, bursts))
    return {"engine": draw(engine_recipes), "ops": ops}


def test_the_module_under_comparison_is_the_compiled_extension():
    assert MODULE is not TWIN
    assert MODULE.__file__.endswith(compiled_suffix()), MODULE.__file__


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(programs())
def test_random_sessions_give_the_same_calls_fields_and_exceptions(program):
    module_run = run_program(MODULE, program)
    twin_run = run_program(TWIN, program)
    assert_same_runs(module_run, twin_run)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(programs())
def test_random_sessions_read_by_name_give_the_same_calls_fields_and_exceptions(program):
    # Fields read back by name only and the __dict__ asked for once at the end: the instance keeps
    # its attributes wherever the interpreter put them, a values array on interpreters that have one.
    program = {**program, "ops": [*program["ops"], ("vars",)], "view": "names"}
    module_run = run_program(MODULE, program)
    twin_run = run_program(TWIN, program)
    assert_same_runs(module_run, twin_run)


def trading_day(seed, direction):
    """A long session that trades: a random walk of ticks, fills after orders, a stop and a restart."""
    rng = random.Random(seed)
    ops = [
        (
            "construct",
            (
                "dict",
                [("direction", ("lit", direction)), ("WQ1", ("lit", 2)), ("WQ2", ("lit", 4)), ("WQM", ("lit", 3))],
            ),
            "positional",
        ),
        ("init",),
        ("start",),
    ]
    price = 100.0
    for i in range(300):
        price = round(price + rng.choice([-1.5, -0.5, 0.5, 1.5]), 1)
        ops.append(("tick", rng.choice([20.0, 60.0, 60.0, 61.0]), ("lit", price)))
        if i % 17 == 0:
            ops.append(("trade", rng.choice(["long", "short"])))
        if i == 150:
            ops += [("stop",), ("tick", 60.0, ("lit", price)), ("start",)]
        if i == 200:
            ops.append(("engine", "pricetick", ("lit", None)))
        if i == 230:
            ops.append(("engine", "pricetick", ("lit", 0.2)))
    return {"engine": {}, "ops": ops}


def orders_in(run):
    return sum(1 for step in run.steps for event in step[2] if event[:2] == (("str", "engine"), ("str", "send_order")))


@given(st.integers(0, 2**32 - 1), st.sampled_from(["buy", "sell"]))
@settings(max_examples=4, deadline=None)
def test_long_trading_sessions_send_the_same_orders(seed, direction):
    program = trading_day(seed, direction)
    module_run = run_program(MODULE, program)
    twin_run = run_program(TWIN, program)
    assert_same_runs(module_run, twin_run)
    # The session must reach the order path, or it proves nothing about it.
    assert orders_in(twin_run) > 10


# ---------------------------------------------------------------------------
# Every place where the strategy compares, tests or formats a value, with a
# probe in it: the probe logs each operation made on it (and with what), so a
# truth test where an equality is due, a comparison made from the other side
# or one made once too often shows up as a difference in the log.

PLACEMENTS = {
    "grid_ready probe": session(after_start=[("set", "grid_ready", P(True))]),
    "grid_ready probe refusing ==": session(after_start=[("set", "grid_ready", P(True, "eq"))]),
    "grid_ready 1": session(after_start=[("set", "grid_ready", ("lit", 1))]),
    "buySig 1 while no price tick is known": session(
        after_start=[("set", "buySig", ("lit", 1)), ("engine", "pricetick", ("lit", None))]
    ),
    "trading probe": session(after_start=[("set", "trading", P(True))]),
    "trading probe refusing bool": session(after_start=[("set", "trading", P(True, "bool"))]),
    "direction probe buy": session(setting=[("direction", P("buy"))]),
    "direction probe sell": session(setting=[("direction", P("sell"))]),
    "direction probe hold": session(setting=[("direction", P("hold"))]),
    "direction set to probe after start": session(after_start=[("set", "direction", P("sell"))]),
    "direction set to unknown after start": session(after_start=[("set", "direction", ("lit", "hold"))]),
    "direction probe refusing ==": session(after_start=[("set", "direction", P("buy", "eq"))]),
    "direction str subclass": session(setting=[("direction", ("shadow", "hold"))]),
    "direction numpy str": session(setting=[("direction", ("np", "str_", "sell"))]),
    "offset probe": session(setting=[("offset", P("close"))]),
    "offset str subclass": session(setting=[("offset", ("shadow", "x"))]),
    "vol probe": session(setting=[("vol", P(2))]),
    "periods probes": session(setting=[("WQ1", P(2)), ("WQ2", P(3)), ("WQM", P(3))]),
    "period probe refusing <": session(setting=[("WQM", P(3, "lt"))]),
    "pricetick probe": session(engine={"pricetick": P(0.5)}),
    "pricetick probe false": session(engine={"pricetick": P(0)}),
    "pricetick probe refusing bool": session(engine={"pricetick": P(0.5, "bool")}),
    "last_tick probe": session(
        after_start=[("tick", 60.0, ("lit", 100.0 + i % 2)) for i in range(5)]
        + [("set", "last_tick", P(1)), ("bar", ("lit", 104.0)), ("bar", ("lit", 96.0))]
    ),
    "order result list": session(engine={"order_result": ("list", [])}),
    "engine refusing the first order": session(engine={"failures": [("send_order", 1)]}),
    "engine refusing a log line": session(engine={"failures": [("write_log", 6)]}),
    "engine refusing put_event": session(engine={"failures": [("put_event", 3)]}),
    "engine refusing get_pricetick": session(engine={"failures": [("get_pricetick", 2)]}),
    "fields deleted": session(after_start=[("delete", "buySig"), ("delete", "last_tick")]),
}


@pytest.mark.parametrize("name", list(PLACEMENTS))
def test_probed_sessions_give_the_same_operations_in_the_same_order(name):
    module_run = run_program(MODULE, PLACEMENTS[name])
    twin_run = run_program(TWIN, PLACEMENTS[name])
    assert_same_runs(module_run, twin_run)
    if "probe" in name:
        # The placement's probe is the first one made in the run (before the session's own price
        # probe); it must have been reached, or the session proves nothing about its place.
        assert any(("role", "probe#0") in event for step in twin_run.steps for event in step[2])
