"""The import-time check of the interpreter's private object layouts, and the public lookups.

At its first import in a process the module compares what its cached lookups read and write
through CPython's private layouts with what the public C API says of the same objects; on a
difference, or when WQ_MINUTE_IB_PUBLIC_LOOKUPS asks for it, the process takes the public
lookups, with one RuntimeWarning. WQ_MINUTE_IB_LAYOUT_CHECK_SKEW (test only) shifts the entries
the check itself reads, which is how a difference is made to happen here.
"""

import json
import os
import platform
import subprocess
import sys
from pathlib import Path

import pytest

FORCE = "WQ_MINUTE_IB_PUBLIC_LOOKUPS"
SKEW = "WQ_MINUTE_IB_LAYOUT_CHECK_SKEW"
ROOT = Path(__file__).resolve().parents[2]

# Imports the module three times in one process (the first import, the same module again, a new
# module object after it was dropped from sys.modules), then reports every warning raised and
# what the check left behind.
IMPORT_THRICE = """
    import gc, importlib, json, sys, warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import wq_minute_ib
        importlib.import_module("wq_minute_ib")
        del sys.modules["wq_minute_ib"]
        again = importlib.import_module("wq_minute_ib")
    gc.collect()
    probes = [o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "wq_layout_probe"]
    print(json.dumps({
        "warnings": [[w.category.__name__, str(w.message)] for w in caught],
        "probe_classes_alive": len(probes),
        "new_module": again is not wq_minute_ib,
        "exception": repr(sys.exc_info()[1]),
    }))
"""

VERSION = platform.python_version()
FORCED = "wq_minute_ib: %s is set, so attribute lookups use the public C API in this process (CPython %s)"
DETECTED = "wq_minute_ib: CPython %s lays out its objects differently from what this build expects ("


def import_report(fresh_interpreter, monkeypatch, env):
    for name in (FORCE, SKEW):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    done = fresh_interpreter(IMPORT_THRICE)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, None),
        ({FORCE: "0"}, None),
        ({FORCE: ""}, None),
        ({SKEW: "0"}, None),
        ({SKEW: "9"}, None),  # out of range: no shift
        ({FORCE: "1"}, "forced"),
        ({FORCE: "yes"}, "forced"),
        ({SKEW: "1"}, "detected"),
        ({SKEW: "2"}, "detected"),
        ({SKEW: "3", FORCE: "1"}, "detected"),
    ],
)
def test_one_warning_when_the_public_lookups_are_taken_and_none_otherwise(
    fresh_interpreter, monkeypatch, env, expected
):
    report = import_report(fresh_interpreter, monkeypatch, env)
    assert report["new_module"] is True
    assert report["exception"] == "None"
    if expected is None:
        assert report["warnings"] == []
        return
    assert len(report["warnings"]) == 1, report["warnings"]
    category, message = report["warnings"][0]
    assert category == "RuntimeWarning"
    if expected == "forced":
        assert message == FORCED % (FORCE, VERSION)
    else:
        # The check that found the difference is named: the first read at the shifted entry, in
        # the values array where instances keep one (3.11+), else in the instance's dict.
        shifted = (
            "a value read from the values array" if sys.version_info >= (3, 11) else "a value read at a dict entry"
        )
        assert message == DETECTED % VERSION + shifted + "), so attribute lookups use the public C API in this process"


@pytest.mark.parametrize("env", [{}, {FORCE: "1"}, {SKEW: "1"}], ids=["private", "forced", "detected"])
def test_the_check_leaves_no_object_and_no_exception_behind(fresh_interpreter, monkeypatch, env):
    # Every object the check makes is an instance of its probe class or holds one, so a reference
    # it kept would keep that class alive past a collection.
    report = import_report(fresh_interpreter, monkeypatch, env)
    assert report["probe_classes_alive"] == 0
    assert report["exception"] == "None"


def test_a_warning_turned_into_an_error_fails_that_import_only(fresh_interpreter, monkeypatch):
    # Run under -W error, the warning becomes the import's exception: the module is not left
    # half-imported, and a second import in the same process uses the public lookups silently.
    code = """
        import sys
        try:
            import wq_minute_ib
        except RuntimeWarning as exc:
            print("raised:", exc)
        print("imported:", "wq_minute_ib" in sys.modules)
        import wq_minute_ib
        print("second:", wq_minute_ib.WQibMinute.__name__)
    """
    monkeypatch.delenv(SKEW, raising=False)
    monkeypatch.setenv(FORCE, "1")
    done = fresh_interpreter(code, flags=("-W", "error::RuntimeWarning"))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines == ["raised: " + FORCED % (FORCE, VERSION), "imported: False", "second: WQibMinute"]


# Every test of what the strategy does and of the module's classes, methods and names, whose
# reads, stores and calls all go through the cached lookups.
BEHAVIOUR_TESTS = ["tests/strategy"] + [
    "tests/surface/test_%s.py" % name
    for name in (
        "namespace_lookups",
        "method_objects",
        "method_call_errors",
        "method_copies",
        "class_declarations",
        "base_resolution",
        "module_namespace",
    )
]


@pytest.mark.parametrize("env", [{FORCE: "1"}, {SKEW: "1"}], ids=["forced", "detected"])
def test_the_behaviour_tests_pass_through_the_public_lookups(tmp_path, env):
    # The strategy's behaviour tests, run again in a process that took the public lookups at its
    # first import of the module: every cached read, store and call goes the public way there.
    child_env = {k: v for k, v in os.environ.items() if k not in (FORCE, SKEW) and not k.startswith("PYTEST_")}
    child_env.update(env)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-p",
            "no:randomly",
            "-n",
            "0",
            "--basetemp",
            str(tmp_path / "base"),
            "-W",
            "default::RuntimeWarning",
            *BEHAVIOUR_TESTS,
        ],
        cwd=ROOT,
        env=child_env,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    tail = done.stdout[-3000:] + done.stderr[-3000:]
    assert done.returncode == 0, tail
    # The run did take the public lookups: the module's one warning is in pytest's summary.
    assert "attribute lookups use the public C API in this process" in done.stdout, tail
    assert " passed" in done.stdout.splitlines()[-1], tail
