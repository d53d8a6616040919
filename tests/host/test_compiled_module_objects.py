"""The compiled parts' objects are the process's: every module object made of one shared library,
in one interpreter or in a subinterpreter, hands out the same types and functions, made once.

The host's accelerator and the backtester's replay keep their types in globals that their hot
paths read; a second module object (an import after the first left sys.modules, or a
subinterpreter's import) must see those very objects, as a host that keeps a type from before
compares records against it. Each case runs in a fresh interpreter (a subprocess), with the
run-time switch to the Python reference on, so that importing the packages does not load the
compiled module before the case does.
"""

import json
import os
import subprocess
import sys

import pytest
from waiting import seconds

# The compiled module, and names it defines: types, a function added from a table, and more.
MODULES = {
    "orvan_ctastrategy.qmr._speedups": ("TickData", "BarData", "BarGenerator", "ArrayManager", "EMA", "tick_api"),
    "wq_backtest.run._replay": ("TickRows",),
}

# Loads the library as a new module object, whatever sys.modules holds.
LOAD = """
import importlib.util

def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
"""

IN_SUBINTERPRETER = """
import json
module = load(NAME, PATH)
with open(OUT, "w") as f:
    json.dump({n: id(getattr(module, n)) for n in NAMES}, f)
"""

CHILD = """
import json, sys, _testcapi

name, names, out = sys.argv[1], sys.argv[2].split(","), sys.argv[3]
path = importlib.util.find_spec(name).origin
first = load(name, path)
second = load(name, path)
settings = f"NAME, PATH, OUT, NAMES = {name!r}, {path!r}, {out!r}, {names!r}" + chr(10)
status = _testcapi.run_in_subinterp(LOAD + settings + IN_SUBINTERPRETER)
with open(out) as f:
    in_sub = json.load(f)
print(json.dumps({
    "path": path,
    "same_in_second": [n for n in names if getattr(second, n) is getattr(first, n)],
    "subinterpreter_status": status,
    "same_in_subinterpreter": [n for n in names if in_sub.get(n) == id(getattr(first, n))],
}))
"""


@pytest.mark.parametrize("module_name", list(MODULES))
def test_every_module_object_of_the_library_holds_the_same_objects(module_name, tmp_path):
    names = MODULES[module_name]
    env = dict(os.environ, WQ_RUN_PURE_PYTHON="1")
    done = subprocess.run(
        [sys.executable, "-c", LOAD + f"LOAD = {LOAD!r}\nIN_SUBINTERPRETER = {IN_SUBINTERPRETER!r}\n" + CHILD]
        + [module_name, ",".join(names), str(tmp_path / "sub.json")],
        env=env,
        capture_output=True,
        text=True,
        timeout=seconds(120),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen["path"].endswith(".so"), seen["path"]
    assert seen["same_in_second"] == list(names)
    assert seen["subinterpreter_status"] == 0
    assert seen["same_in_subinterpreter"] == list(names)
