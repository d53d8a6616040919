"""The drop-in file loads in a host that imports strategy files from a `strategies` package by name.

Such a host takes each file's name without its last suffix as the module
name and reloads each module once after importing it. The file written by
scripts/wheel.sh for the running interpreter, dist/dropin/cpXY/wq_minute_ib.so,
loads there, survives the reload and trades as the plain-Python twin does; the
build's own file name (wq_minute_ib.cpython-3XY-x86_64-linux-gnu.so) names no
module there, which is why the README says to copy the drop-in file.
"""

import shutil
import sys
import zipfile
from pathlib import Path

import drive_strategy
import wq_minute_ib_twin
from packaging_support import MODULE_FILE, run_json, user_env

HOST = Path(__file__).parent / "folder_loading_host.py"


def strategies_folder(root, dropin_file, file_name):
    package = root / "strategies"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(dropin_file, package / file_name)
    return root


def run_host(root):
    env = user_env(PYTHONPATH=str(HOST.parent))
    return run_json(sys.executable, [str(HOST), str(root)], cwd=root, env=env)


def test_the_dropin_file_loads_reloads_and_trades_from_a_strategies_package(dropin_file, tmp_path):
    report = run_host(strategies_folder(tmp_path, dropin_file, "wq_minute_ib.so"))
    assert report["failed"] == []
    assert list(report["loaded"]) == ["WQibMinute"]
    loaded = report["loaded"]["WQibMinute"]
    assert loaded["file"] == "wq_minute_ib.so"
    # Imported inside the package, the module and its class carry the package-qualified name.
    assert loaded["module"] == loaded["class_module"] == "strategies.wq_minute_ib"
    assert loaded["same_module"] is True
    expected = drive_strategy.drive(wq_minute_ib_twin)
    assert {k: loaded[k] for k in expected} == expected


def test_the_build_file_name_is_no_module_name_for_such_a_host(dropin_file, tmp_path):
    report = run_host(strategies_folder(tmp_path, dropin_file, MODULE_FILE))
    assert report["loaded"] == {}
    [(name, reason)] = report["failed"]
    assert name == MODULE_FILE
    stem = MODULE_FILE.removesuffix(".so")
    assert reason.startswith(f"failed to import: No module named 'strategies.{stem}'")


def test_the_dropin_file_is_the_wheels_module(dropin_file, wheel):
    with zipfile.ZipFile(wheel) as zf:
        inside = zf.read(MODULE_FILE)
    assert dropin_file.read_bytes() == inside
