"""What a fresh import does, step by step, as an instrumented host sees it."""

import pytest
from surface_expectations import ANNOTATED, CLASS_DOC, ENGINE_NAMES, NAMESPACE_ORDER

REPORT_CLASS_CREATION = """
    import importlib, json, sys
    import orvan_ctastrategy.qmr as qmr
    qmr.TARGET = sys.argv[1]
    module = importlib.import_module(sys.argv[1])
    namespace, = qmr.NAMESPACES
    print(json.dumps({
        "steps": [e["step"] for e in qmr.EVENTS],
        "names": [e["name"] for e in qmr.EVENTS],
        "bases": [e["bases"] == (qmr.CtaTemplate,) for e in qmr.EVENTS],
        "kwargs": [e["kwargs"] for e in qmr.EVENTS],
        "module_bound": [e["module"] for e in qmr.EVENTS],
        "namespace_handed_on": [e["namespace"] is namespace for e in qmr.EVENTS if "namespace" in e],
        "sets": namespace.sets,
        "texts": [namespace["__module__"], namespace["__qualname__"], namespace["__doc__"]],
        "annotations": [[k, v is int] for k, v in namespace["__annotations__"].items()],
        "annotations_dict": type(namespace["__annotations__"]) is dict,
        "class_bound": qmr.CREATED == [module.WQibMinute],
        "metaclass": type(module.WQibMinute) is qmr.RecordingMeta,
    }))
"""


def annotations_seen_at_each_set():
    # Each annotated declaration records its annotation right after its value is stored.
    seen, recorded = [], None
    for key in NAMESPACE_ORDER:
        if key == "__annotations__":
            seen.append([key, None])
            recorded = []
            continue
        seen.append([key, None if recorded is None else list(recorded)])
        if key in ANNOTATED:
            recorded.append(key)
    return seen


@pytest.mark.parametrize("wanted", ["wq_minute_ib", "pkg.wq_minute_ib"])
def test_class_creation_through_the_base_metaclass(child, fake_host, packaged_copy, wanted):
    host, _ = fake_host("instrumented_metaclass")
    report = child(REPORT_CLASS_CREATION, host, packaged_copy, args=[wanted])
    assert [key for key, _ in report["sets"]] == NAMESPACE_ORDER
    assert report["sets"] == annotations_seen_at_each_set()
    assert report["texts"] == [wanted, "WQibMinute", CLASS_DOC]
    assert report["annotations"] == [[name, True] for name in ANNOTATED]
    assert report["annotations_dict"] is True
    assert report["steps"] == ["prepare", "new", "init"]
    assert report["names"] == ["WQibMinute"] * 3
    assert report["bases"] == [True] * 3
    assert report["kwargs"] == [{}] * 3
    # Registered under its import name, with every imported name bound, while the class is made.
    assert report["module_bound"] == [["time"] + ENGINE_NAMES] * 3
    assert report["namespace_handed_on"] == [True, True]
    assert report["class_bound"] is True
    assert report["metaclass"] is True


REPORT_NAME_READS = """
    import json, sys
    import orvan_ctastrategy.qmr as qmr
    from orvan_ctastrategy import engine_parts
    import wq_minute_ib
    print(json.dumps({
        "reads": qmr.READS,
        "same": all(getattr(wq_minute_ib, n) is getattr(engine_parts, n) for n in engine_parts.__all__),
    }))
"""


def test_engine_names_are_taken_one_at_a_time_and_bound_before_the_next(child, fake_host):
    host, _ = fake_host("attribute_reads")
    report = child(REPORT_NAME_READS, host)
    assert report["reads"] == [[name, ["time"] + ENGINE_NAMES[:i]] for i, name in enumerate(ENGINE_NAMES)]
    assert report["same"] is True


REPORT_SIDE_EFFECTS = """
    import json, sys, time
    calls = []

    def watch(name):
        real = getattr(time, name)
        def watched(*args, **kwargs):
            calls.append(name)
            return real(*args, **kwargs)
        setattr(time, name, watched)

    for name in ("time", "time_ns", "monotonic", "monotonic_ns", "perf_counter", "perf_counter_ns",
                 "process_time", "localtime", "gmtime", "ctime", "asctime", "strftime", "sleep"):
        watch(name)
    from orvan_ctastrategy import engine_parts
    import wq_minute_ib
    print(json.dumps({"clock": calls, "engine": engine_parts.CALLS}))
"""


def test_import_reads_no_clock_and_calls_no_engine_service(child, fake_host):
    host, _ = fake_host("plain")
    assert child(REPORT_SIDE_EFFECTS, host) == {"clock": [], "engine": []}


SILENT_IMPORT = """
    import warnings
    import orvan_ctastrategy.qmr
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import wq_minute_ib
    if caught:
        raise SystemExit([str(w.message) for w in caught])
"""


def test_import_writes_nothing_and_warns_nothing(fresh_interpreter):
    done = fresh_interpreter(SILENT_IMPORT, flags=("-X", "dev"))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
