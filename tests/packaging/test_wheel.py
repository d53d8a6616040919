"""The manylinux wheel installs into a fresh environment and works there; its type stub is found."""

import os
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import drive_strategy
import pytest
import wq_minute_ib_twin
from packaging_support import CP, DRIVE, MODULE_FILE, ROOT, run_json, user_env
from waiting import seconds


def test_the_wheel_is_tagged_manylinux_and_carries_the_module_and_its_stubs(wheel):
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        (wheel_info,) = [n for n in names if n.endswith(".dist-info/WHEEL")]
        tags = [
            line.split(": ", 1)[1] for line in zf.read(wheel_info).decode().splitlines() if line.startswith("Tag: ")
        ]
    assert tags and all(t.startswith(f"{CP}-{CP}-manylinux") for t in tags), tags
    # manylinux2014 (glibc 2.17): traders' hosts run on older distributions than ours.
    assert any(t.endswith(("manylinux2014_x86_64", "manylinux_2_17_x86_64")) for t in tags), tags
    assert "wq_minute_ib-stubs/__init__.pyi" in names
    assert [n for n in names if n.endswith(".so")] == [MODULE_FILE]


def test_the_installed_wheel_drives_a_strategy_outside_the_source_tree(fresh_venv):
    home = fresh_venv.parents[2]
    result = run_json(fresh_venv, [str(DRIVE), "wq_minute_ib"], cwd=home)
    assert result["file"].startswith(str(fresh_venv.parents[1]))
    assert not result["file"].startswith(str(ROOT))
    expected = drive_strategy.drive(wq_minute_ib_twin)
    assert {k: result[k] for k in expected} == expected
    assert [o[:2] for o in result["orders"]] == [["多", "开"], ["空", "平"]]


USER_SCRIPT = """
    from wq_minute_ib import WQibMinute

    reveal_type(WQibMinute.WQ1)
    reveal_type(WQibMinute.direction)
    period: int = WQibMinute.WQ2 + 1
    wrong: str = WQibMinute.WQM
"""

# The engine's package ships no type information; a user tells mypy so, as for any untyped library.
MYPY_CONFIG = """
    [mypy]
    [mypy-orvan_ctastrategy.*]
    ignore_missing_imports = True
"""

BIN = Path(sys.executable).parent

# Each checker: its command for the fresh environment, the revealed types (line -> type) and the lines
# of its errors, read from its output. basedpyright is pyright's checker packaged with its own Node.
CHECKERS = {
    "mypy": (
        lambda python: [
            sys.executable,
            "-m",
            "mypy",
            "--python-executable",
            str(python),
            "--no-incremental",
            "user.py",
        ],
        r'^user\.py:(\d+): note: Revealed type is "(?:builtins\.)?(\w+)"$',
        r"^user\.py:(\d+): error:",
    ),
    "pyright": (
        lambda python: [str(BIN / "basedpyright"), "--pythonpath", str(python), "user.py"],
        r'user\.py:(\d+):\d+ - information: Type of "[\w.]+" is "(\w+)"$',
        r"user\.py:(\d+):\d+ - error:",
    ),
}


@pytest.mark.parametrize("checker", list(CHECKERS))
def test_type_checkers_find_the_stub_of_the_installed_wheel(checker, fresh_venv, tmp_path):
    command, revealed_at, error_at = CHECKERS[checker]
    (tmp_path / "user.py").write_text(textwrap.dedent(USER_SCRIPT))
    (tmp_path / "mypy.ini").write_text(textwrap.dedent(MYPY_CONFIG))
    done = subprocess.run(
        command(fresh_venv), cwd=tmp_path, env=user_env(), capture_output=True, text=True, timeout=seconds(120)
    )
    revealed = dict(re.findall(revealed_at, done.stdout, re.M))
    assert revealed == {"4": "int", "5": "str"}, done.stdout + done.stderr
    # The stub is really read: an int given where a str is wanted is the one error.
    assert re.findall(error_at, done.stdout, re.M) == ["7"], done.stdout


@pytest.mark.parametrize(
    "edit, complaint",
    [
        (None, None),
        (("def on_tick(self, tick: TickData)", "def on_tick(self, tik: TickData)"), "wq_minute_ib.WQibMinute.on_tick"),
        (("    vol: int\n", "    vol: str\n"), "wq_minute_ib.WQibMinute.vol"),
    ],
)
def test_stubtest_finds_the_stub_and_the_module_in_agreement(edit, complaint, tmp_path):
    """stubtest of the installed stub package against the module this suite runs; a stub edited out of
    agreement (put first on MYPYPATH) is caught."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if edit is not None:
        stub = (ROOT / "wq_minute_ib.pyi").read_text(encoding="utf-8")
        assert edit[0] in stub
        (tmp_path / "stubs").mkdir()
        (tmp_path / "stubs" / "wq_minute_ib.pyi").write_text(stub.replace(*edit), encoding="utf-8")
        env["MYPYPATH"] = str(tmp_path / "stubs")
    (tmp_path / "mypy.ini").write_text(textwrap.dedent(MYPY_CONFIG))
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", "mypy.ini", "wq_minute_ib"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=seconds(120),
    )
    if complaint is None:
        assert done.returncode == 0, done.stdout + done.stderr
        assert "Success: no issues found in 1 module" in done.stdout
    else:
        assert done.returncode == 1 and complaint in done.stdout, done.stdout + done.stderr
