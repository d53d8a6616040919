"""scripts/backtest.sh skips the set-up when the venv holds an install of the sources as they are.

The stamp logic of scripts/_env.sh, run on a small copy of the checkout's
shape (its own _env.sh, a few source files, a fake venv), so that nothing is
built: what counts is which edits make the set-up run again.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def checkout(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "_env.sh", tmp_path / "scripts" / "_env.sh")
    for name in ("VERSION", "requirements.txt", "pyproject.toml", "CMakeLists.txt", "wq_minute_ib.pyi"):
        (tmp_path / name).write_text(f"{name}\n", encoding="utf-8")
    for path in (
        "src/strategy/signals.cpp",
        "capi/include/py/ref.hpp",
        "host/orvan_ctastrategy/qmr/formulas.py",
        "backtest/wq_backtest/cli.py",
    ):
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text("one\n", encoding="utf-8")
    venv = tmp_path / ".venv" / "bin"
    venv.mkdir(parents=True)
    (venv / "python").symlink_to(Path(os.path.realpath(shutil.which("python3") or "/usr/bin/python3")))
    tool = venv / "wq-backtest"
    tool.write_text("#!/bin/sh\n", encoding="utf-8")
    tool.chmod(0o755)
    return tmp_path


def _bash(checkout, script):
    return subprocess.run(
        ["bash", "-c", f'source "{checkout}/scripts/_env.sh" && {script}'],
        capture_output=True,
        text=True,
        # The copy's own .venv, whichever interpreter's suite this is (scripts/test.sh sets these).
        env={k: v for k, v in os.environ.items() if k not in ("VENV", "WQ_PYTHON", "PYTHON")},
    )


def _stamp(checkout):
    assert _bash(checkout, 'source_stamp > "$STAMP"').returncode == 0


def _current(checkout) -> bool:
    return _bash(checkout, "setup_is_current").returncode == 0


def test_no_stamp_means_set_up(checkout):
    assert not _current(checkout)
    _stamp(checkout)
    assert _current(checkout)


@pytest.mark.parametrize(
    "edit",
    [
        "src/strategy/signals.cpp",
        "capi/include/py/ref.hpp",
        "host/orvan_ctastrategy/qmr/formulas.py",
        "backtest/wq_backtest/cli.py",
        "requirements.txt",
        "CMakeLists.txt",
        "VERSION",
        "src/strategy/new_file.hpp",
    ],
)
def test_a_changed_or_new_source_makes_the_set_up_run_again(checkout, edit):
    _stamp(checkout)
    (checkout / edit).write_text("two\n", encoding="utf-8")
    assert not _current(checkout)


@pytest.mark.parametrize(
    "path",
    ["backtest/build/lib/x.py", "src/__pycache__/x.pyc", "host/orvan_ctastrategy/qmr/_speedups.so", "README.md"],
)
def test_build_output_and_other_files_do_not(checkout, path):
    _stamp(checkout)
    (checkout / path).parent.mkdir(parents=True, exist_ok=True)
    (checkout / path).write_text("built\n", encoding="utf-8")
    assert _current(checkout)


def test_a_touched_file_with_the_same_content_is_still_current(checkout):
    _stamp(checkout)
    path = checkout / "src/strategy/signals.cpp"
    os.utime(path, (1, 1))
    assert _current(checkout)


def test_a_missing_command_means_set_up(checkout):
    _stamp(checkout)
    (checkout / ".venv/bin/wq-backtest").unlink()
    assert not _current(checkout)
