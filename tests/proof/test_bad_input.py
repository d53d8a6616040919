"""Bad input never crashes the process: it gives the twin's exception, or the twin's result.

Every case runs in this process on purpose: a crash of the compiled module
takes the whole test run down with it, which is the failure this file is
for. Each case is a short trading session with one bad thing in it, run
against the compiled module and the plain-Python twin, and the two must agree
step by step (outcome, exception type and message, engine calls, fields).
"""

import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from orvan_ctastrategy.qmr import Exchange, TickData
from proof_harness import SYMBOL, T0, P, assert_same_runs, load_implementations, run_program, session
from waiting import seconds

MODULE, TWIN = load_implementations()


def bars_session(after_start=(), engine=None, patch=None):
    """Bars straight to on_bar after a start, with what `after_start` puts in place first."""
    ops = [
        ("construct", ("dict", [("WQ1", ("lit", 2)), ("WQ2", ("lit", 3)), ("WQM", ("lit", 3))]), "positional"),
        ("start",),
        ("tick", 60.0, ("lit", 100.0)),
    ]
    ops += list(after_start)
    ops += [("bar", ("lit", p)) for p in (100.0, 102.0, 98.0, 103.0, 97.0, 104.0)]
    return {"engine": engine or {}, "ops": ops, "patch": patch}


RECORDS = {
    "tick without last_price": session(after_start=[("tick-record", ("tick-without", "last_price"))]),
    "tick without datetime": session(after_start=[("tick-record", ("tick-without", "datetime"))]),
    "tick without any attribute": session(after_start=[("tick-record", ("object",))]),
    "stored tick without last_price": bars_session([("set", "last_tick", ("tick-without", "last_price"))]),
    "stored tick of another type": bars_session([("set", "last_tick", ("object",))]),
    "bar without any attribute": session(after_start=[("bar-record", ("object",))]),
    "bar without close_price": session(after_start=[("bar-record", ("tick-without", "last_price"))]),
    # session() hands in fills without a direction and directions without a value under every direction:
    "fills, direction buy": session(setting=[("direction", ("lit", "buy"))]),
    "fills, direction sell": session(setting=[("direction", ("lit", "sell"))]),
    "fills, direction of neither": session(setting=[("direction", ("lit", "hold"))]),
    "fills, direction None": session(setting=[("direction", ("lit", None))]),
}

SETTINGS = {}
for _key in ("WQ1", "WQ2", "WQM"):
    for _label, _recipe in {
        "a string": ("lit", "3"),
        "None": ("lit", None),
        "a float": ("lit", 2.5),
        "a huge int": ("lit", 10**100),
        "a huge negative int": ("lit", -(10**100)),
        "NaN": ("lit", math.nan),
        "a list": ("list", []),
        "zero": ("lit", 0),
        "True": ("lit", True),
        "an object refusing <": P(3, "lt"),
        "an object refusing >": P(3, "gt"),
        "an object refusing index": P(3, "index"),
        "an object refusing ==": P(3, "eq"),
        "a numpy int": ("np", "int64", 3),
    }.items():
        SETTINGS[f"{_key} {_label}"] = session(setting=[(_key, _recipe)])
for _key, _values in {
    "vol": {"a string": ("lit", "1"), "None": ("lit", None), "a huge int": ("lit", 10**100), "a probe": P(1)},
    "direction": {
        "None": ("lit", None),
        "an int": ("lit", 1),
        "a float": ("lit", 2.5),
        "a list": ("list", []),
        "an object refusing ==": P("buy", "eq"),
        "a str subclass": ("shadow", "buy"),
        "a numpy str": ("np", "str_", "buy"),
    },
    "offset": {
        "None": ("lit", None),
        "an int": ("lit", 0),
        "an object refusing ==": P("open", "eq"),
        "a str subclass": ("shadow", "open"),
    },
}.items():
    for _label, _recipe in _values.items():
        SETTINGS[f"{_key} {_label}"] = session(setting=[(_key, _recipe)])
SETTINGS["setting None"] = {"ops": [("construct", ("lit", None), "positional"), ("start",)]}
SETTINGS["setting a string"] = {"ops": [("construct", ("lit", "vol"), "positional")]}
SETTINGS["setting a list"] = {"ops": [("construct", ("list", [("lit", "vol")]), "positional")]}

_series = ("array", [100.0, 101.0, 99.0], "float64")
WINDOWS = {
    "close None": bars_session([("set", "am", ("window", ("lit", None), ("lit", True)))]),
    "close a string": bars_session([("set", "am", ("window", ("lit", "closes"), ("lit", True)))]),
    "close a list of strings": bars_session([("set", "am", ("window", ("list", [("lit", "a")]), ("lit", True)))]),
    "close empty": bars_session([("set", "am", ("window", ("array", [], "float64"), ("lit", True)))]),
    "close two-dimensional": bars_session(
        [("set", "am", ("window", ("array", [[1.0, 2.0]], "float64"), ("lit", True)))]
    ),
    "close refusing to be read": bars_session([("set", "am", ("window", ("raises",), ("lit", True)))]),
    "inited refusing truth": bars_session([("set", "am", ("window", _series, P(True, "bool")))]),
    "inited a string": bars_session([("set", "am", ("window", _series, ("lit", "yes")))]),
    "inited an array": bars_session([("set", "am", ("window", _series, ("array", [1, 1], "int64")))]),
    "window None": bars_session([("set", "am", ("lit", None))]),
}

_returns = {
    "None": ("lit", None),
    "an empty array": ("array", [], "bool"),
    "a non-sequence": ("lit", 5),
    "an object refusing items": ("getitem-raises",),
    "an empty string": ("lit", ""),
    "a string": ("lit", "T"),
    "an element refusing ==": ("list", [P(True, "eq")]),
    "an element whose == refuses truth": ("list", [("eq-to", P(True, "bool"))]),
    "an element whose == gives an array": ("list", [("eq-to", ("array", [True, False], "bool"))]),
    "an element whose == gives a string": ("list", [("eq-to", ("lit", "yes"))]),
    "the element 1": ("list", [("lit", 1)]),
    "the element 2": ("list", [("lit", 2)]),
    "the element NaN": ("list", [("lit", math.nan)]),
    "a numpy true": ("list", [("np", "bool_", True)]),
    "a probe": ("list", [P(True)]),
}
FORMULAS = {
    f"CROSS returning {label}": session(patch={"CROSS": ("returns", recipe)}) for label, recipe in _returns.items()
}
FORMULAS.update(
    {
        f"EMA returning {label}": session(patch={"EMA": ("returns", recipe)})
        for label, recipe in {
            "None": ("lit", None),
            "an empty array": ("array", [], "float64"),
            "an int": ("lit", 7),
            "an object refusing items": ("getitem-raises",),
            "a probe": P(1.0),
        }.items()
    }
)
FORMULAS.update(
    {
        "EMA raising": session(patch={"EMA": ("raises",)}),
        "CROSS raising": session(patch={"CROSS": ("raises",)}),
        "EMA missing": session(patch={"EMA": ("delete",)}),
        "CROSS missing": session(patch={"CROSS": ("delete",)}),
        "EMA only in builtins": session(patch={"EMA": ("builtin",)}),
        "CROSS only in builtins": session(patch={"CROSS": ("builtin",)}),
        "BarGenerator missing": session(patch={"BarGenerator": ("delete",)}),
        "ArrayManager missing": session(patch={"ArrayManager": ("delete",)}),
        "ArrayManager giving None": session(patch={"ArrayManager": ("returns", ("lit", None))}),
        "BarGenerator giving a non-generator": session(patch={"BarGenerator": ("returns", ("lit", 5))}),
    }
)

PRICETICKS = {
    f"price tick {label}": session(engine={"pricetick": recipe})
    for label, recipe in {
        "an empty list": ("list", []),
        "a list of zero": ("list", [("lit", 0)]),
        "an empty string": ("lit", ""),
        "the string 0": ("lit", "0"),
        "a numpy zero": ("np", "float64", 0.0),
        "an empty array": ("array", [], "float64"),
        "an array of two": ("array", [1.0, 2.0], "float64"),
        "an array of one": ("array", [0.5], "float64"),
        "truthy, refusing truth": P(0.5, "bool"),
        "falsy, refusing truth": P(0, "bool"),
        "NaN": ("lit", math.nan),
        "None": ("lit", None),
        "zero": ("lit", 0),
    }.items()
}
PRICETICKS["price tick changing to None mid-session"] = session(
    after_start=[("tick", 60.0, ("lit", 99.0))] * 4 + [("engine", "pricetick", ("lit", None))]
)

BAD_INPUTS = {**RECORDS, **SETTINGS, **WINDOWS, **FORMULAS, **PRICETICKS}


@pytest.mark.parametrize("name", list(BAD_INPUTS))
def test_bad_input_gives_what_the_twin_gives(name):
    program = BAD_INPUTS[name]
    twin_run = run_program(TWIN, program)
    assert_same_runs(run_program(MODULE, program), twin_run)
    # The bad thing must have been reached, or the case proves nothing about it.
    events = [event for step in twin_run.steps for event in step[2]]
    if any(how[0] in ("returns", "raises") for how in (program.get("patch") or {}).values()):
        assert any(event[0] == ("str", "call") for event in events)
    if "'probe'" in repr((program.get("engine"), program["ops"][0])):
        # a probe in the engine's answers or in the setting: the first probe the run makes
        assert any(("role", "probe#0") in event for event in events)


def outcomes(run):
    return [step[1] for step in run.steps]


def logged(run):
    return [
        event[2][1] for step in run.steps for event in step[2] if event[:2] == (("str", "engine"), ("str", "write_log"))
    ]


# A few of the cases above, held to the result they must give and not only to the twin's.


def test_a_missing_formula_is_a_name_error_naming_it():
    run = run_program(MODULE, FORMULAS["EMA missing"])
    assert ("raised", "builtins", "NameError", "name 'EMA' is not defined") in outcomes(run)


def test_a_formula_found_in_builtins_is_used():
    run = run_program(MODULE, FORMULAS["EMA only in builtins"])
    assert all(outcome[0] == "returned" for outcome in outcomes(run)[:12])
    assert "orvix: get_signal BUY" in logged(run) or "orvix: get_signal SELL" in logged(run)


@pytest.mark.parametrize(
    "label, signals",
    [
        ("the element 1", True),
        ("a numpy true", True),
        ("the element 2", False),
        ("the element NaN", False),
        ("a string", False),
    ],
)
def test_a_crossing_counts_only_when_it_equals_true(label, signals):
    run = run_program(MODULE, FORMULAS[f"CROSS returning {label}"])
    assert ("orvix: get_signal BUY" in logged(run)) is signals


def missing_slot_message(name):
    """What the interpreter itself says when Python code reads a tick's deleted field."""
    tick = TickData(SYMBOL, Exchange.CFFEX, T0, last_price=100.0)
    delattr(tick, name)
    with pytest.raises(AttributeError) as caught:
        getattr(tick, name)
    return str(caught.value)


def test_a_stored_tick_without_last_price_fails_in_on_bar_with_the_attribute_error():
    message = missing_slot_message("last_price")
    if sys.version_info < (3, 13):  # 3.13 names the class with its module
        assert message == "'TickData' object has no attribute 'last_price'"
    run = run_program(MODULE, RECORDS["stored tick without last_price"])
    assert ("raised", "builtins", "AttributeError", message) in outcomes(run)


@pytest.mark.parametrize("label", ["an empty list", "an empty string", "a numpy zero", "zero", "None"])
def test_a_false_price_tick_leaves_the_averages_uncomputed(label):
    run = run_program(MODULE, PRICETICKS[f"price tick {label}"])
    assert run.steps[-1][3]["S1"] == ("absent",)
    assert not any("price_start" in line for line in logged(run))


def test_the_bad_inputs_leave_a_child_interpreter_exiting_normally(tmp_path):
    # The same cases in a fresh interpreter that does nothing else: a crash
    # there (a signal, an abort) shows as its return code.
    code = textwrap.dedent(
        """
        import sys
        from proof_harness import load_implementations, run_program
        from test_bad_input import BAD_INPUTS
        module, _ = load_implementations()
        for program in BAD_INPUTS.values():
            run_program(module, program)
        print("ran", len(BAD_INPUTS), "bad inputs against", module.__file__)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent)] + [p for p in sys.path if p]))
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=seconds(120)
    )
    assert done.returncode == 0, done.stderr
    assert f"ran {len(BAD_INPUTS)} bad inputs against {MODULE.__file__}" in done.stdout
