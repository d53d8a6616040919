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


HOST = ROOT / "host"


def configure_host(build_dir, *defines):
    return subprocess.run(
        [str(CMAKE), "-S", str(HOST), "-B", str(build_dir), "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}"]
        + list(defines),
        env=user_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_the_host_build_refuses_to_go_on_without_the_c_api_layer(tmp_path):
    missing = tmp_path / "no-layer-here"
    done = configure_host(tmp_path / "build", f"-DQMR_CAPI_DIR={missing}")
    assert done.returncode != 0
    assert "C API layer" in done.stderr and str(missing) in done.stderr, done.stderr
    assert "QMR_PURE_PYTHON" in done.stderr, "the error must say how to ask for the Python package alone"


@pytest.mark.parametrize("pure", [False, True])
def test_the_host_builds_its_accelerator_unless_asked_for_the_python_package_alone(pure, tmp_path):
    # The missing layer must not matter once the Python package alone is asked for.
    defines = ["-DQMR_PURE_PYTHON=ON", f"-DQMR_CAPI_DIR={tmp_path / 'none'}"] if pure else []
    done = configure_host(tmp_path / "build", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *defines)
    assert done.returncode == 0, done.stdout + done.stderr
    commands_file = tmp_path / "build" / "compile_commands.json"
    sources = (
        [Path(entry["file"]).name for entry in json.loads(commands_file.read_text())] if commands_file.exists() else []
    )
    if pure:
        assert sources == []
    else:
        # The accelerator's own sources and the layer's, compiled by this build.
        assert {"module.cpp", "records.cpp", "attr.cpp", "function.cpp"} <= set(sources)
