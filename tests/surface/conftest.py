"""Fixtures for the module-surface tests: fresh interpreters, fake hosts, a packaged copy.

Import-time behaviour is only observable once per interpreter, so those tests
run a short child script in a new interpreter. The child sees the same
sys.path as this process (so it finds the same build of wq_minute_ib and the
same stand-in host), with the test's own directories in front of it: a fake
orvan_ctastrategy placed there shadows the stand-in host.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from waiting import seconds

import wq_minute_ib

FAKE_HOST = Path(__file__).resolve().parent.parent / "support" / "fake_host"


def child_pythonpath(*front):
    entries = [str(p) for p in front] + [os.path.abspath(p) for p in sys.path if p]
    return os.pathsep.join(dict.fromkeys(entries))


def run_child(code, *front, args=(), cwd, flags=()):
    """Runs `code` in a fresh interpreter; `front` directories come first on its path."""
    env = dict(os.environ, PYTHONPATH=child_pythonpath(*front))
    env.pop("PYTHONSTARTUP", None)
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code), *args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=seconds(60),
    )


def child_json(code, *front, args=(), cwd):
    """Runs `code`, which prints one JSON document as its last line, and returns it decoded."""
    done = run_child(code, *front, args=args, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture
def child(tmp_path):
    """child(code, *front_dirs, args=()) -> decoded JSON printed by the child."""
    return lambda code, *front, args=(): child_json(code, *front, args=args, cwd=tmp_path)


@pytest.fixture
def fresh_interpreter(tmp_path):
    """fresh_interpreter(code, *front_dirs, flags=()) -> the finished child process."""
    return lambda code, *front, flags=(): run_child(code, *front, cwd=tmp_path, flags=flags)


@pytest.fixture
def fake_host(monkeypatch):
    """fake_host(mode, drop=()) -> (directory to put on the path, file of the fake qmr).

    The tests' one fake orvan_ctastrategy (tests/support/fake_host) in `mode`,
    with the names in `drop` deleted from its qmr; both are set in this
    process's environment for the test, so every child it starts inherits them.
    """

    def make(mode, drop=()):
        monkeypatch.setenv("ORVAN_FAKE_HOST", mode)
        monkeypatch.setenv("ORVAN_FAKE_HOST_DROP", ",".join(drop))
        return FAKE_HOST, FAKE_HOST / "orvan_ctastrategy" / "qmr.py"

    return make


@pytest.fixture
def packaged_copy(tmp_path):
    """A directory holding pkg/__init__.py and a copy of the built module inside pkg."""
    root = tmp_path / "packaged"
    package = root / "pkg"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("", encoding="utf-8")
    built = Path(wq_minute_ib.__file__)
    shutil.copy(built, package / built.name)
    return root
