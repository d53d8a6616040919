"""Fixtures: the wheel and the drop-in file scripts/wheel.sh wrote, and a fresh environment with the wheel."""

import subprocess
import sys
import venv

import pytest
from packaging_support import CP, DIST, ROOT, built, user_env
from waiting import seconds

sys.path.insert(0, str(ROOT / "tests" / "twin"))


@pytest.fixture(scope="session")
def wheel():
    return built(f"wq_minute_ib-*-{CP}-{CP}-*manylinux*.whl")


@pytest.fixture(scope="session")
def dropin_file():
    return built(f"dropin/{CP}/wq_minute_ib.so")


@pytest.fixture(scope="session")
def fresh_venv(tmp_path_factory, wheel):
    """A new virtual environment outside the source tree with the wheel, the stand-in host and numpy."""
    home = tmp_path_factory.mktemp("user")
    env_dir = home / "env"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    python = env_dir / "bin" / "python"
    done = subprocess.run(
        [
            str(python),
            "-m",
            "pip",
            "install",
            "-q",
            "--no-compile",
            "--no-index",
            "--find-links",
            str(DIST / "wheelhouse"),
            str(wheel),
            "orvan-ctastrategy-standin",
        ],
        cwd=home,
        env=user_env(),
        capture_output=True,
        text=True,
        timeout=seconds(300),
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return python
