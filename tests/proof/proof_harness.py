"""A recording world for holding two implementations of the strategy to the same behaviour.

Everything the strategy touches logs itself into one event list, in order:
the engine's operations with their arguments, and the probe values (settings,
prices, flags) with every comparison, truth test, conversion and format made
on them. Objects are described, not kept: each input object gets a role name
("tick#3", "probe#0") when it is made, so that the log of a run against the
compiled module and the log of the same run against the plain-Python twin can
be compared with ==, identity included.
"""

import dataclasses
import enum
import importlib
import operator
from collections import Counter
from datetime import datetime, timedelta

import numpy as np
from orvan_ctastrategy.qmr import (
    ArrayManager,
    BarData,
    BarGenerator,
    CtaTemplate,
    Direction,
    Exchange,
    Interval,
    Offset,
    TickData,
    TradeData,
)

MODULE_NAME = "wq_minute_ib"
TWIN_NAME = "wq_minute_ib_twin"

SYMBOL = "IF2401"
VT_SYMBOL = "IF2401.CFFEX"
T0 = datetime(2024, 1, 2, 9, 30)

# Every field the strategy or its base class keeps, read back by name after each step.
FIELDS = (
    "buySig",
    "sellSig",
    "k",
    "key",
    "last_tick",
    "orderID",
    "grid_ready",
    "price_start",
    "S1",
    "S2",
    "offset",
    "direction",
    "vol",
    "WQ1",
    "WQ2",
    "WQM",
    "trading",
    "inited",
    "pos",
    "go_ready",
    "note",
    "strategy_name",
    "vt_symbol",
)

ABSENT = ("absent",)


def load_implementations():
    """The compiled module and the twin; an import failure of either is a test failure, never a skip."""
    return importlib.import_module(MODULE_NAME), importlib.import_module(TWIN_NAME)


def compiled_suffix():
    import sysconfig

    return sysconfig.get_config_var("EXT_SUFFIX")


def describe_exception(exc):
    return ("raised", type(exc).__module__, type(exc).__qualname__, str(exc))


class World:
    """Role names for the objects of one run, and the run's event log."""

    def __init__(self):
        self.events = []
        self._roles = {}
        self._made = Counter()

    def named(self, obj, kind):
        number = self._made[kind]
        self._made[kind] += 1
        self._roles[id(obj)] = (f"{kind}#{number}", obj)
        return obj

    def note(self, *event):
        self.events.append(tuple(self.describe(part) for part in event))

    def describe(self, v):
        known = self._roles.get(id(v))
        if known is not None and known[1] is v:
            return ("role", known[0])
        if v is ABSENT:
            return ABSENT
        t = type(v)
        if v is None or t in (bool, int, str):
            return (t.__name__, v)
        if t is float:
            return ("float", repr(v))
        if isinstance(v, CtaTemplate):
            return ("strategy", type(v).__name__)
        if isinstance(v, enum.Enum):
            return ("enum", t.__name__, v.name)
        if isinstance(v, np.ndarray):
            return ("ndarray", v.dtype.str, v.shape, tuple(repr(x) for x in v.ravel().tolist()))
        if isinstance(v, np.generic):
            return ("numpy", t.__name__, repr(v.item()))
        if t in (list, tuple):
            return (t.__name__, tuple(self.describe(x) for x in v))
        if t is dict:
            return ("dict", tuple((self.describe(key), self.describe(x)) for key, x in v.items()))
        if isinstance(v, datetime):
            return ("datetime", v.isoformat())
        if hasattr(v, "__self__") and hasattr(v, "__func__"):
            return ("method", getattr(v, "__name__", "?"), self.describe(v.__self__))
        if dataclasses.is_dataclass(v):
            return (t.__name__,) + tuple(self.describe(getattr(v, f.name, ABSENT)) for f in dataclasses.fields(v))
        return ("object", t.__qualname__)


class Refused(RuntimeError):
    pass


class RecordingEngine:
    """The cta_engine protocol. Records each call (arguments described at the time of the call);
    answers with `pricetick` and `order_result`; the calls listed in `failures` as (operation,
    n-th call of it) raise Refused after being recorded."""

    def __init__(self, world, pricetick=0.5, order_result="ids", failures=()):
        self.world = world
        self.pricetick = pricetick
        self.order_result = order_result
        self.failures = set(failures)
        self.calls = Counter()

    def _enter(self, op, *args):
        self.calls[op] += 1
        self.world.note("engine", op, *args)
        if (op, self.calls[op]) in self.failures:
            raise Refused(f"{op} call {self.calls[op]} refused")

    def write_log(self, msg, strategy=None):
        self._enter("write_log", msg, strategy)

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        self._enter("load_bar", vt_symbol, days, interval, callback, use_database)

    def load_tick(self, vt_symbol, days, callback):
        self._enter("load_tick", vt_symbol, days, callback)

    def put_strategy_event(self, strategy):
        self._enter("put_event", strategy)

    def get_pricetick(self, strategy):
        self._enter("get_pricetick", strategy)
        return self.pricetick

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        self._enter("send_order", strategy, direction, offset, price, volume, stop, lock)
        if self.order_result == "ids":
            return [f"ORD.{self.calls['send_order']}"]
        return self.order_result

    def cancel_order(self, strategy, vt_orderid):
        self._enter("cancel_order", strategy, vt_orderid)

    def cancel_all(self, strategy):
        self._enter("cancel_all", strategy)


class Probe:
    """A value that logs every operation made on it, and can refuse one of them.

    Comparisons log the other operand, so the log shows which side each
    comparison was made from and in what order; `fail` names the operation that
    raises instead ("eq", "bool", "index", ...).
    """

    __slots__ = ("world", "value", "fail", "__weakref__")

    def __init__(self, world, value, fail=None):
        self.world = world
        self.value = value
        self.fail = fail
        world.named(self, "probe")

    def _op(self, op, *other):
        self.world.note("probe", self, op, *other)
        if op == self.fail:
            raise Refused(f"probe {op} refused")

    def __eq__(self, other):
        self._op("eq", other)
        return self.value == other

    def __ne__(self, other):
        self._op("ne", other)
        return self.value != other

    def __lt__(self, other):
        self._op("lt", other)
        return self.value < other

    def __le__(self, other):
        self._op("le", other)
        return self.value <= other

    def __gt__(self, other):
        self._op("gt", other)
        return self.value > other

    def __ge__(self, other):
        self._op("ge", other)
        return self.value >= other

    def __bool__(self):
        self._op("bool")
        return bool(self.value)

    def __index__(self):
        self._op("index")
        return operator.index(self.value)

    def __float__(self):
        self._op("float")
        return float(self.value)

    def __format__(self, format_spec):
        self._op("format", format_spec)
        return format(self.value, format_spec)

    def __hash__(self):
        self._op("hash")
        return hash(self.value)

    def __repr__(self):
        return f"Probe({self.value!r})"

    __str__ = __repr__


class ShadowStr(str):
    """A str subclass whose == is its own: reflected comparisons reach it first."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = str.__hash__


# ---------------------------------------------------------------------------
# Value recipes: plain data a test or a Hypothesis strategy writes down, made
# into fresh objects for each run so that neither run sees the other's objects.


def make(world, recipe):
    kind = recipe[0]
    if kind == "lit":
        return recipe[1]
    if kind == "probe":
        return Probe(world, make(world, recipe[1]), recipe[2] if len(recipe) > 2 else None)
    if kind == "shadow":
        return world.named(ShadowStr(recipe[1]), "shadow")
    if kind == "list":
        return world.named([make(world, s) for s in recipe[1]], "list")
    if kind == "dict":
        return world.named({key: make(world, s) for key, s in recipe[1]}, "setting")
    if kind == "np":
        return getattr(np, recipe[1])(recipe[2])
    if kind == "array":
        return world.named(np.array(recipe[1], dtype=recipe[2]), "array")
    if kind == "getitem-raises":
        return world.named(RefusesItems(), "odd")
    if kind == "eq-to":
        return world.named(EqualsTo(world, make(world, recipe[1])), "odd")
    if kind == "window":
        return world.named(
            FakeWindow(make(world, recipe[1]) if recipe[1] != ("raises",) else RAISES, make(world, recipe[2])), "window"
        )
    if kind == "tick-without":
        tick = TickData(SYMBOL, Exchange.CFFEX, T0, last_price=100.0)
        delattr(tick, recipe[1])
        return world.named(tick, "tick")
    if kind == "object":
        return world.named(MissingAttributes(), "odd")
    raise ValueError(f"unknown value recipe {recipe!r}")


class RefusesItems:
    __slots__ = ()

    def __getitem__(self, index):
        raise Refused(f"item {index!r} refused")


class EqualsTo:
    """Whatever it is compared with, == answers `result` (which the caller then truth-tests)."""

    __slots__ = ("world", "result")

    def __init__(self, world, result):
        self.world = world
        self.result = result

    def __eq__(self, other):
        self.world.note("odd", self, "eq", other)
        return self.result

    __hash__ = object.__hash__


RAISES = object()


class FakeWindow:
    """Stands in for the rolling window: bars are dropped, `close` and `inited` are what the test says."""

    def __init__(self, close, inited):
        self._close = close
        self.inited = inited
        self.size = self.count = 0

    def update_bar(self, bar):
        pass

    @property
    def close(self):
        if self._close is RAISES:
            raise Refused("close refused")
        return self._close


class MissingAttributes:
    """A record that has none of the attributes asked of it."""

    __slots__ = ()


class DirectionWithoutValue:
    __slots__ = ()


class FillOf:
    """A fill whose direction is whatever the test hands in (no value attribute needed)."""

    def __init__(self, direction):
        self.direction = direction


class SideOf:
    def __init__(self, value):
        self.value = value


def with_hidden_store(cls, name):
    """A property over `name` on `cls` that keeps the value in the instance under another name."""
    store = "_stored_" + name

    def get(self):
        return getattr(self, store)

    def put(self, value):
        setattr(self, store, value)

    setattr(cls, name, property(get, put))


# The classes a program's strategy may be an instance of, made from the implementation's own
# WQibMinute: each one makes the interpreter keep or find the instance's attributes another way.
SUBCLASSES = {
    "none": lambda base: base,
    "plain": lambda base: type("Sub", (base,), {}),
    "empty slots": lambda base: type("Sub", (base,), {"__slots__": ()}),
    "a field in a slot": lambda base: type("Sub", (base,), {"__slots__": ("offset",)}),
    "__getattr__": lambda base: type("Sub", (base,), {"__getattr__": lambda self, name: ("missing", name)}),
    "__setattr__": lambda base: type(
        "Sub", (base,), {"__setattr__": lambda self, name, value: base.__setattr__(self, name, value)}
    ),
}


class Run:
    """One implementation driven through one program: the strategy, its engine and the log.
    `view` "names" reads the fields back by name only after each step, leaving the instance's
    __dict__ unasked for (the ("vars",) operation asks for it); `subclass` names the class of
    SUBCLASSES the strategy is made from."""

    def __init__(self, mod, engine_recipe=None, view="vars", subclass="none"):
        self.mod = mod
        self.view = view
        self.cls = SUBCLASSES[subclass](mod.WQibMinute)
        self.world = World()
        recipe = dict(engine_recipe or {})
        self.engine = self.world.named(
            RecordingEngine(
                self.world,
                make(self.world, recipe.get("pricetick", ("lit", 0.5))),
                make(self.world, recipe.get("order_result", ("lit", "ids"))),
                recipe.get("failures", ()),
            ),
            "engine",
        )
        self.strategy = None
        self.clock = T0
        self.day_volume = 0.0
        self.steps = []

    # records ----------------------------------------------------------------

    def tick(self, price, advance=60.0):
        self.clock += timedelta(seconds=advance)
        self.day_volume += 1.0
        t = TickData(SYMBOL, Exchange.CFFEX, self.clock, volume=self.day_volume, last_price=price)
        return self.world.named(t, "tick")

    def bar(self, close, advance=60.0):
        self.clock += timedelta(seconds=advance)
        b = BarData(
            SYMBOL,
            Exchange.CFFEX,
            self.clock,
            Interval.MINUTE,
            volume=1.0,
            open_price=close,
            high_price=close,
            low_price=close,
            close_price=close,
        )
        return self.world.named(b, "bar")

    def fill(self, kind):
        if kind == "long":
            f = TradeData(SYMBOL, Exchange.CFFEX, "1", "1", Direction.LONG, Offset.OPEN, 100.0, 1.0)
        elif kind == "short":
            f = TradeData(SYMBOL, Exchange.CFFEX, "1", "1", Direction.SHORT, Offset.CLOSE, 100.0, 1.0)
        elif kind == "net":
            f = TradeData(SYMBOL, Exchange.CFFEX, "1", "1", Direction.NET, Offset.NONE, 100.0, 1.0)
        elif kind == "none":
            f = TradeData(SYMBOL, Exchange.CFFEX, "1", "1", None, Offset.NONE, 100.0, 1.0)
        elif kind == "no-direction":
            f = MissingAttributes()
        elif kind == "no-value":
            f = FillOf(self.world.named(DirectionWithoutValue(), "side"))
        else:  # ("side", recipe): a direction whose value is the given value
            f = FillOf(self.world.named(SideOf(make(self.world, kind[1])), "side"))
        return self.world.named(f, "fill")

    # driving ------------------------------------------------------------------

    def construct(self, setting_recipe, form="positional"):
        setting = make(self.world, setting_recipe)
        engine = self.engine
        W = self.cls
        if form == "positional":
            return W(engine, "diff", VT_SYMBOL, setting)
        if form == "keywords":
            return W(setting=setting, vt_symbol=VT_SYMBOL, strategy_name="diff", cta_engine=engine)
        if form == "missing":
            return W(engine, "diff", VT_SYMBOL)
        if form == "extra":
            return W(engine, "diff", VT_SYMBOL, setting, None)
        raise ValueError(form)

    def step(self, op):
        """Applies one operation; records (op, outcome, events, fields) whatever happens."""
        start = len(self.world.events)
        try:
            result = self._apply(op)
        except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
            outcome = describe_exception(exc)
        else:
            outcome = ("returned", self.world.describe(result))
        self.steps.append((op, outcome, tuple(self.world.events[start:]), self.fields()))
        return outcome

    def _apply(self, op):
        name, args = op[0], op[1:]
        if name == "construct":
            self.strategy = self.construct(*args)
            return None
        s = self.strategy
        if s is None:
            return "no strategy"
        if name == "init":
            return s.on_init()
        if name == "start":
            return s.on_start()
        if name == "stop":
            return s.on_stop()
        if name == "tick":
            advance, price = args
            return s.on_tick(self.tick(make(self.world, price), advance))
        if name == "bar":
            return s.on_bar(self.bar(make(self.world, args[0])))
        if name == "tick-record":
            return s.on_tick(make(self.world, args[0]))
        if name == "bar-record":
            return s.on_bar(make(self.world, args[0]))
        if name == "trade":
            return s.on_trade(self.fill(args[0]))
        if name == "indicator":
            return s.get_indicator()
        if name == "signal":
            return s.get_signal(self.bar(100.0, 0.0))
        if name == "engine":
            setattr(self.engine, args[0], make(self.world, args[1]))
            return None
        if name == "set":
            setattr(s, args[0], make(self.world, args[1]))
            return None
        if name == "delete":
            delattr(s, args[0])
            return None
        if name == "call":
            return self._odd_call(s, *args)
        if name == "vars":
            return tuple(vars(s))
        if name == "replace-dict":
            s.__dict__ = dict(vars(s))
            return None
        if name == "class-value":
            setattr(type(s), args[0], make(self.world, args[1]))
            return None
        if name == "class-property":
            with_hidden_store(type(s), args[0])
            return None
        if name == "reclass":
            s.__class__ = type("Other", (type(s),), {})
            return None
        raise ValueError(f"unknown op {op!r}")

    def _odd_call(self, s, method, form):
        f = getattr(s, method)
        t = self.tick(101.0, 1.0)
        if form == "none":
            return f()
        if form == "one":
            return f(t)
        if form == "two":
            return f(t, t)
        if form == "keyword":
            # the parameter's own name: a Python method accepts it
            keyword = {"on_tick": "tick", "on_bar": "bar", "get_signal": "bar", "on_trade": "trade"}.get(method, "x")
            return f(**{keyword: t})
        if form == "bad-keyword":
            return f(nonsense=t)
        if form == "positional-and-keyword":
            keyword = {"on_tick": "tick", "on_bar": "bar", "get_signal": "bar", "on_trade": "trade"}.get(method, "x")
            return f(t, **{keyword: t})
        raise ValueError(form)

    def fields(self):
        s = self.strategy
        if s is None:
            return None
        d = self.world.describe
        snapshot = {name: d(getattr(s, name, ABSENT)) for name in FIELDS}
        if self.view == "vars":
            snapshot["__dict__"] = tuple(vars(s))
        am = getattr(s, "am", None)
        if isinstance(am, ArrayManager):
            snapshot["am"] = (am.size, am.count, am.inited, d(am.close))
        else:
            snapshot["am"] = d(am)
        bg = getattr(s, "bg", None)
        if isinstance(bg, BarGenerator):
            snapshot["bg"] = (d(bg.bar), d(bg.last_tick), d(bg.on_bar))
        else:
            snapshot["bg"] = d(bg)
        return snapshot


class Patched:
    """Replaces names of an implementation's namespace for one run (`patch` of a program):
    ("returns", recipe) a function giving that value, ("raises",) a function that raises,
    ("delete",) the name removed, ("builtin",) removed and put in builtins instead."""

    def __init__(self, run, patches):
        self.run = run
        self.patches = dict(patches or {})
        self.saved = {}

    def __enter__(self):
        import builtins

        mod, world = self.run.mod, self.run.world
        # Deleting and re-adding a name moves it to the end of the namespace; keep the whole
        # namespace so that __exit__ can put it back in its import order.
        self.namespace = dict(mod.__dict__)
        for name, how in self.patches.items():
            self.saved[name] = mod.__dict__[name]
            if how[0] == "returns":
                setattr(mod, name, self.answering(name, make(world, how[1])))
            elif how[0] == "raises":
                setattr(mod, name, self.answering(name, None, refuse=True))
            elif how[0] == "delete":
                delattr(mod, name)
            elif how[0] == "builtin":
                delattr(mod, name)
                setattr(builtins, name, self.saved[name])
            else:
                raise ValueError(how)
        return self

    def answering(self, name, value, refuse=False):
        world = self.run.world

        def stand_in(*args, **kwargs):
            world.note("call", name, *args, *sorted(kwargs.items()))
            if refuse:
                raise Refused(f"{name} refused")
            return value

        return stand_in

    def __exit__(self, *exc):
        import builtins

        for name, _value in self.saved.items():
            if self.patches[name][0] == "builtin":
                delattr(builtins, name)
        restore_namespace(self.run.mod, self.namespace)
        return False


def restore_namespace(mod, namespace):
    """Puts a module's namespace back as it was, order included (the same dict object, which the
    module's functions hold as their globals)."""
    live = mod.__dict__
    live.clear()
    live.update(namespace)


def session(setting=(), after_start=(), engine=None, patch=None):
    """A short trading session that passes every path: start, ticks that cross, fills of every kind,
    bars straight to on_bar, a stop and a restart. `setting` adds to the setting, `after_start` runs
    right after the start."""
    ops = [
        (
            "construct",
            ("dict", [("WQ1", ("lit", 2)), ("WQ2", ("lit", 3)), ("WQM", ("lit", 3))] + list(setting)),
            "positional",
        ),
        ("init",),
        ("start",),
    ]
    ops += list(after_start)
    for i, price in enumerate([100.0, 101.0, 99.0, 102.0, 98.0, 103.0, 97.0, 100.0]):
        ops.append(("tick", 60.0, ("lit", price)))
        if i == 4:
            ops.append(("tick", 20.0, ("probe", ("lit", 98.5))))
    for kind in (
        "long",
        "short",
        "net",
        "none",
        "no-direction",
        "no-value",
        ("side", ("probe", ("lit", "多"))),
        ("side", ("shadow", "x")),
    ):
        ops.append(("trade", kind))
    ops += [("bar", ("lit", 104.0)), ("bar", ("lit", 96.0)), ("signal",), ("indicator",), ("stop",), ("start",)]
    ops += [("tick", 60.0, ("lit", 101.0)), ("tick", 60.0, ("lit", 99.0)), ("tick", 60.0, ("lit", 102.0))]
    return {"engine": engine or {}, "ops": ops, "patch": patch}


def P(value, fail=None):
    """The recipe of a probe holding `value`, refusing the operation `fail`."""
    return ("probe", ("lit", value), fail)


def run_program(mod, program):
    run = Run(mod, program.get("engine"), program.get("view", "vars"), program.get("subclass", "none"))
    with Patched(run, program.get("patch")):
        for op in program["ops"]:
            run.step(op)
    return run


def first_difference(a, b):
    """None when two runs agree step for step, else a readable account of the first step that differs."""
    for i, (sa, sb) in enumerate(zip(a.steps, b.steps)):
        if sa == sb:
            continue
        op = sa[0]
        lines = [f"step {i}: {op!r}"]
        if sa[1] != sb[1]:
            lines.append(f"  outcome: {a.mod.__name__}: {sa[1]!r}\n           {b.mod.__name__}: {sb[1]!r}")
        if sa[2] != sb[2]:
            ea, eb = sa[2], sb[2]
            j = next((k for k, (x, y) in enumerate(zip(ea, eb)) if x != y), min(len(ea), len(eb)))
            lines.append(f"  events differ from event {j}:")
            lines.append(f"    {a.mod.__name__}: {ea[j : j + 4]!r}")
            lines.append(f"    {b.mod.__name__}: {eb[j : j + 4]!r}")
        if sa[3] != sb[3]:
            fa, fb = sa[3] or {}, sb[3] or {}
            for name in sorted(set(fa) | set(fb)):
                if fa.get(name) != fb.get(name):
                    lines.append(
                        f"  field {name}: {a.mod.__name__}: {fa.get(name)!r}\n"
                        f"        {' ' * len(name)}  {b.mod.__name__}: {fb.get(name)!r}"
                    )
        return "\n".join(lines)
    if len(a.steps) != len(b.steps):
        return f"runs of different length: {len(a.steps)} and {len(b.steps)}"
    return None


def assert_same_runs(a, b):
    difference = first_difference(a, b)
    if difference is not None:
        import pytest

        pytest.fail(difference, pytrace=False)
