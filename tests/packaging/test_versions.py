"""One version for the three distributions, from the VERSION file at the root of the checkout.

The module (the root project), the stand-in host (host/) and the backtester
(backtest/) each read it through their build backend's metadata, whether built
in place (as scripts/_env.sh and scripts/wheel.sh do, one folder at a time) or
from a source archive of their own folder, which must carry the file with it.
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile
from importlib import metadata
from pathlib import Path

import pytest
from packaging_support import ROOT, user_env
from waiting import seconds

# What each folder builds: (folder, distribution name, as its metadata spells it).
PROJECTS = [
    (".", "wq-minute-ib", "wq_minute_ib"),
    ("host", "orvan-ctastrategy-standin", "orvan_ctastrategy_standin"),
    ("backtest", "wq-backtest", "wq_backtest"),
]


def the_version() -> str:
    text = (ROOT / "VERSION").read_text(encoding="utf-8")
    assert re.fullmatch(r"\S+\n", text), repr(text)
    return text.strip()


def test_the_installed_distributions_report_the_one_version():
    version = the_version()
    assert {name: metadata.version(name) for _, name, _ in PROJECTS} == {name: version for _, name, _ in PROJECTS}
    # What a user sees: the command names its own version and the strategy module's.
    done = subprocess.run(
        [str(Path(sys.executable).parent / "wq-backtest"), "--version"],
        env=user_env(),
        capture_output=True,
        text=True,
        timeout=seconds(60),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.count(version) == 2, done.stdout


def _hook(hook: str, cwd, out) -> str:
    """Runs one of the build backend's hooks in cwd, as a frontend would; returns what it names."""
    code = f"import sys; from scikit_build_core import build; print(build.{hook}(sys.argv[1]))"
    done = subprocess.run(
        [sys.executable, "-c", code, str(out)],
        cwd=cwd,
        env=user_env(),
        capture_output=True,
        text=True,
        timeout=seconds(300),
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()[-1]


def _metadata(source, out) -> dict[str, str]:
    out.mkdir()
    info = out / _hook("prepare_metadata_for_build_wheel", source, out) / "METADATA"
    return dict(line.split(": ", 1) for line in info.read_text(encoding="utf-8").splitlines() if ": " in line)


@pytest.mark.parametrize("folder, name, dist_name", PROJECTS, ids=[p[0] for p in PROJECTS])
def test_each_folder_takes_the_root_files_version_in_place_and_from_its_archive(tmp_path, folder, name, dist_name):
    # A copy of the folder's build files (its VERSION as the checkout has it: the file, or the
    # link to the root's) under a root VERSION of another number, which only the file can give.
    version = "9.8.7"
    checkout = tmp_path / "checkout"
    project = checkout / folder
    project.mkdir(parents=True)
    (checkout / "VERSION").write_text(version + "\n", encoding="utf-8")
    for file in ("pyproject.toml", "README.md"):
        if (ROOT / folder / file).exists():
            shutil.copy(ROOT / folder / file, project / file)
    if (ROOT / folder / "VERSION").is_symlink():
        (project / "VERSION").symlink_to(os.readlink(ROOT / folder / "VERSION"))
    assert (project / "VERSION").read_text(encoding="utf-8") == version + "\n"

    # Built in place, as scripts/_env.sh and scripts/wheel.sh build each folder.
    fields = _metadata(project, tmp_path / "in-place")
    assert (fields["Name"], fields["Version"]) == (name, version)

    # From a source archive of the folder alone, unpacked away from the checkout.
    archive = tmp_path / _hook("build_sdist", project, tmp_path)
    assert archive.name == f"{dist_name}-{version}.tar.gz"
    with tarfile.open(archive) as tar:
        tar.extractall(tmp_path / "unpacked", filter="data")
    source = tmp_path / "unpacked" / f"{dist_name}-{version}"
    assert not (source / "VERSION").is_symlink()
    fields = _metadata(source, tmp_path / "from-archive")
    assert (fields["Name"], fields["Version"]) == (name, version)
