"""Warnings are errors in our builds and only there: a user's plain build must not fail on a new warning."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from packaging_support import ROOT, user_env

CMAKE = Path(sys.executable).parent / "cmake"


def compile_flags(build_dir, *defines):
    done = subprocess.run(
        [
            str(CMAKE),
            "-S",
            str(ROOT),
            "-B",
            str(build_dir),
            "-G",
            "Ninja",
            "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
            *defines,
        ],
        env=user_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    commands = json.loads((build_dir / "compile_commands.json").read_text())
    assert commands, "no compile commands"
    return [entry["command"].split() for entry in commands]


@pytest.mark.parametrize("defines, werror", [((), False), (("-DWQ_WERROR=ON",), True), (("-DWQ_WERROR=OFF",), False)])
def test_werror_follows_the_wq_werror_option(defines, werror, tmp_path):
    for command in compile_flags(tmp_path / "build", *defines):
        assert ("-Werror" in command) is werror
        assert "-Wall" in command and "-Wextra" in command
