"""scripts/lint-python.sh (the Python half of scripts/lint.sh) checks what git tracks: a user's own
notebook or scratch script saved in the checkout does not fail CI, a tracked file that is wrong does.

Run on a small git checkout of the project's shape (its scripts, its pyproject.toml, a module in
each of the two packages mypy checks), with this interpreter's ruff and mypy.
"""

import json
import shutil
import subprocess
import sys

import pytest
from packaging_support import ROOT, user_env
from waiting import seconds

CLEAN = '"""A module."""\n\n\ndef double(x: int) -> int:\n    return 2 * x\n'
# What a user leaves in the checkout: a script that does not parse, a notebook ruff would fault,
# a module in a package folder that does not type-check.
SCRATCH = "import os\ndef broken(:\n"
BADLY_TYPED = '"""Scratch."""\n\n\ndef half(x: int) -> str:\n    return x // 2\n'
BADLY_FORMATTED = '"""Scratch."""\n\nVALUES = [1,2,3]\n'
NOTEBOOK = {
    "cells": [
        {"cell_type": "code", "metadata": {}, "execution_count": 1, "outputs": [], "source": ["import os\n", "x=1"]}
    ],
    "metadata": {"language_info": {"name": "python"}},
    "nbformat": 4,
    "nbformat_minor": 5,
}


def _git(checkout, *args):
    subprocess.run(
        ["git", "-c", "user.name=t", "-c", "user.email=t@localhost", *args],
        cwd=checkout,
        check=True,
        capture_output=True,
        timeout=seconds(60),
    )


@pytest.fixture
def checkout(tmp_path):
    """A git checkout with the lint scripts, the project's configuration and two clean modules
    committed, and the user's files beside them, untracked."""
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    for name in ("_env.sh", "lint-python.sh"):
        shutil.copy(ROOT / "scripts" / name, root / "scripts" / name)
    for name in ("pyproject.toml", "requirements.txt", "requirements-dev.txt"):
        shutil.copy(ROOT / name, root / name)
    for package in ("backtest/wq_backtest", "host/orvan_ctastrategy"):
        (root / package).mkdir(parents=True)
        (root / package / "__init__.py").write_text(CLEAN, encoding="utf-8")
    (root / "gone.py").write_text(CLEAN, encoding="utf-8")
    _git(root, "init", "-q")
    _git(root, "add", ".")
    _git(root, "commit", "-q", "-m", "project")
    (root / "gone.py").unlink()  # deleted in the working tree, still in the index
    (root / "scratch.py").write_text(SCRATCH, encoding="utf-8")
    (root / "analysis.ipynb").write_text(json.dumps(NOTEBOOK), encoding="utf-8")
    (root / "backtest" / "wq_backtest" / "scratch.py").write_text(BADLY_TYPED, encoding="utf-8")
    (root / "reformat_me.py").write_text(BADLY_FORMATTED, encoding="utf-8")
    return root


def _lint(checkout):
    # This interpreter's venv holds ruff and mypy; the sanitizer preloads are left out.
    env = user_env(VENV=sys.prefix, WQ_PYTHON="%d.%d" % sys.version_info[:2])
    env.pop("PYTHON", None)
    return subprocess.run(
        ["bash", str(checkout / "scripts" / "lint-python.sh")],
        cwd=checkout,
        env=env,
        capture_output=True,
        text=True,
        timeout=seconds(300),
    )


def test_untracked_python_files_and_notebooks_do_not_fail_the_checks(checkout):
    done = _lint(checkout)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Python checks passed" in done.stderr


@pytest.mark.parametrize(
    "path, says",
    [
        ("scratch.py", "scratch.py"),  # ruff check: it does not parse
        ("reformat_me.py", "--> reformat_me.py"),  # ruff format --check
        ("backtest/wq_backtest/scratch.py", "backtest/wq_backtest/scratch.py"),  # mypy
    ],
)
def test_the_same_file_tracked_fails_them(checkout, path, says):
    _git(checkout, "add", path)
    done = _lint(checkout)
    assert done.returncode == 1, done.stdout + done.stderr
    assert says in done.stdout + done.stderr


def test_outside_a_checkout_every_python_file_is_checked(checkout):
    shutil.rmtree(checkout / ".git")
    (checkout / "scratch.py").unlink()  # else only ruff's parse error is seen
    done = _lint(checkout)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "analysis.ipynb" in done.stdout + done.stderr
