"""The shared object leaves exactly one symbol visible to the loader: its initialiser."""

import importlib.machinery
import shutil
import subprocess

import pytest

import wq_minute_ib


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


def test_only_the_initialiser_is_exported():
    if shutil.which("nm"):
        defined = defined_by_nm(wq_minute_ib.__file__)
    elif shutil.which("readelf"):
        defined = defined_by_readelf(wq_minute_ib.__file__)
    else:
        pytest.skip("neither nm nor readelf is installed")
    assert defined == {"PyInit_wq_minute_ib"}


@pytest.mark.skipif(not (shutil.which("nm") and shutil.which("readelf")), reason="needs nm and readelf")
def test_both_symbol_readers_agree():
    assert defined_by_readelf(wq_minute_ib.__file__) == defined_by_nm(wq_minute_ib.__file__)
