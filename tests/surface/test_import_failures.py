"""Failed imports: what reaches the importer, what is left behind, and a retry after mending."""

import textwrap

import pytest
from surface_expectations import ENGINE_NAMES

REPORT_MISSING_NAME = """
    import json, sys
    failure = {}
    try:
        import wq_minute_ib
    except BaseException as exc:
        failure = {"type": type(exc).__name__, "message": str(exc), "name": exc.name, "path": exc.path}
    try:
        exec("from orvan_ctastrategy.qmr import " + sys.argv[1], {})
    except ImportError as exc:
        python = {"type": type(exc).__name__, "message": str(exc), "name": exc.name, "path": exc.path}
    print(json.dumps({"failure": failure, "python": python,
                      "registered": "wq_minute_ib" in sys.modules}))
"""


@pytest.mark.parametrize("missing", ["OrderData", "CtaTemplate", "ArrayManager", "CROSS", "BOLL"])
def test_missing_engine_name_fails_with_the_interpreters_import_error(child, fake_host, missing):
    host, qmr_file = fake_host("plain", drop=[missing])
    report = child(REPORT_MISSING_NAME, host, args=[missing])
    assert report["failure"]["message"] == (
        "cannot import name '%s' from 'orvan_ctastrategy.qmr' (%s)" % (missing, qmr_file)
    )
    assert report["failure"] == report["python"]
    assert report["registered"] is False


REPORT_HOST_FAILURE = """
    import json, sys
    import orvan_ctastrategy.qmr as qmr
    qmr.RAISE_AT = sys.argv[1]
    try:
        import wq_minute_ib
    except BaseException as exc:
        caught = exc
    else:
        caught = None
    print(json.dumps({
        "raised": len(qmr.RAISED),
        "unchanged": caught is not None and caught is qmr.RAISED[0],
        "type": type(caught).__name__,
        "args": list(getattr(caught, "args", ())),
        "cause": repr(getattr(caught, "__cause__", None)),
        "registered": "wq_minute_ib" in sys.modules,
    }))
"""


@pytest.mark.parametrize("step", ["prepare", "set:__module__", "set:paramMap", "set:on_stop", "new", "init"])
def test_exception_from_class_creation_reaches_the_importer_unchanged(child, fake_host, step):
    host, _ = fake_host("instrumented_metaclass")
    report = child(REPORT_HOST_FAILURE, host, args=[step])
    assert report == {
        "raised": 1,
        "unchanged": True,
        "type": "HostFailure",
        "args": [step],
        "cause": "None",
        "registered": False,
    }


# Each child fails one import, mends the host in place, imports again and builds a strategy.
MEND = {
    "add the missing name": (
        "plain",
        ["OrderData"],
        """
        qmr.OrderData = type("OrderData", (), {})
    """,
    ),
    "add a name of the second import": (
        "plain",
        ["BOLL"],
        """
        qmr.BOLL = lambda *args: None
    """,
    ),
    "add a name the constructor looks up": (
        "plain",
        ["BarGenerator"],
        """
        from orvan_ctastrategy import engine_parts
        qmr.BarGenerator = engine_parts.BarGenerator
    """,
    ),
    "swap the sys.modules entry": (
        "plain",
        ["OrderData"],
        """
        import types
        fresh = types.ModuleType("orvan_ctastrategy.qmr")
        fresh.__file__ = qmr.__file__
        class BarGenerator:
            def __init__(self, on_bar):
                self.on_bar = on_bar
        class CtaTemplate(qmr.CtaTemplate):
            pass
        vars(fresh).update(vars(qmr))
        fresh.OrderData = type("OrderData", (), {})
        fresh.BarGenerator = BarGenerator
        fresh.CtaTemplate = CtaTemplate
        sys.modules["orvan_ctastrategy.qmr"] = fresh
    """,
    ),
    "stop the metaclass from raising": (
        "instrumented_metaclass",
        [],
        """
        qmr.RAISE_AT = None
    """,
    ),
}

REPORT_MENDED = """
    import json, sys
    import orvan_ctastrategy.qmr as qmr
    qmr.RAISE_AT = "new"
    try:
        import wq_minute_ib
    except Exception as exc:
        first = type(exc).__name__
    else:
        first = None
    registered_after_failure = "wq_minute_ib" in sys.modules
%s
    host = sys.modules["orvan_ctastrategy.qmr"]
    import wq_minute_ib

    class Engine:
        def __init__(self):
            self.lines = []
        def write_log(self, msg, strategy):
            self.lines.append(msg)

    engine = Engine()
    strategy = wq_minute_ib.WQibMinute(engine, "mended", "IF888.CFFEX", {})
    print(json.dumps({
        "first": first,
        "registered_after_failure": registered_after_failure,
        "registered": sys.modules.get("wq_minute_ib") is wq_minute_ib,
        "names_from_host": all(getattr(wq_minute_ib, n) is getattr(host, n) for n in %r),
        "base": wq_minute_ib.WQibMinute.__bases__ == (host.CtaTemplate,),
        "bar_generator": type(strategy.bg) is host.BarGenerator,
        "window": type(strategy.am) is host.ArrayManager,
        "log": engine.lines,
    }))
"""


@pytest.mark.parametrize("mend", MEND.values(), ids=MEND)
def test_import_succeeds_after_the_host_is_mended(child, fake_host, mend):
    variant, drop, mending = mend
    host, _ = fake_host(variant, drop=drop)
    indented = textwrap.indent(textwrap.dedent(mending).strip("\n"), "    ")
    report = child(REPORT_MENDED % (indented, ENGINE_NAMES), host)
    assert report == {
        "first": "HostFailure" if variant == "instrumented_metaclass" else "ImportError",
        "registered_after_failure": False,
        "registered": True,
        "names_from_host": True,
        "base": True,
        "bar_generator": True,
        "window": True,
        "log": ["orvix: 策略初始化 __init__"],
    }
