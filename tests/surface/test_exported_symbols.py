"""Each shared object of the repository leaves exactly one symbol visible to the loader: its initialiser.

The C API layer they all link (wq::capi) is a static library with hidden
visibility, so none of its functions may leak out of any of them.
"""

import importlib.machinery
import importlib.util
import shutil
import subprocess

import pytest

import wq_minute_ib

# Each extension the project installs, by its import name, with its initialiser.
EXTENSIONS = {
    "wq_minute_ib": "PyInit_wq_minute_ib",
    "orvan_ctastrategy.qmr._speedups": "PyInit__speedups",
    "wq_backtest.run._replay": "PyInit__replay",
}


def origin(name):
    spec = importlib.util.find_spec(name)
    assert spec is not None and spec.origin, f"{name} is not installed"
    return spec.origin


def defined_by_nm(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    return {line.split()[-1].split("@")[0] for line in out.stdout.splitlines() if line.strip()}


def defined_by_readelf(path):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True, check=True)
    names = set()
    for line in out.stdout.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[0][:-1].isdigit():
            bind, ndx = fields[4], fields[6]
            if ndx != "UND" and bind in ("GLOBAL", "WEAK", "UNIQUE", "GNU_UNIQUE"):
                names.add(fields[7].split("@")[0])
    return names


def test_module_is_an_extension_module():
    assert wq_minute_ib.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


@pytest.mark.parametrize("name", list(EXTENSIONS))
def test_only_the_initialiser_is_exported(name):
    path = origin(name)
    assert path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), f"{name} is not compiled: {path}"
    if shutil.which("nm"):
        defined = defined_by_nm(path)
    elif shutil.which("readelf"):
        defined = defined_by_readelf(path)
    else:
        pytest.skip("neither nm nor readelf is installed")
    assert defined == {EXTENSIONS[name]}


@pytest.mark.skipif(not (shutil.which("nm") and shutil.which("readelf")), reason="needs nm and readelf")
@pytest.mark.parametrize("name", list(EXTENSIONS))
def test_both_symbol_readers_agree(name):
    assert defined_by_readelf(origin(name)) == defined_by_nm(origin(name))
