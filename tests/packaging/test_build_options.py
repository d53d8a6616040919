"""Warnings are errors in our builds and only there: a user's plain build must not fail on a new warning."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from packaging_support import ROOT, user_env
from waiting import seconds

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
        timeout=seconds(120),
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


# The distributions with an extension of their own over the C API layer: folder, the option naming
# the layer's directory, the option asking for the Python package alone, and sources of its own.
EXTENSION_BUILDS = {
    "host": ("QMR_CAPI_DIR", "QMR_PURE_PYTHON", {"module.cpp", "records.cpp", "tick_api.cpp"}),
    "backtest": ("WQ_BACKTEST_CAPI_DIR", "WQ_BACKTEST_PURE_PYTHON", {"module.cpp", "tick_rows.cpp", "drive_ticks.cpp"}),
}


def configure(folder, build_dir, *defines):
    return subprocess.run(
        [str(CMAKE), "-S", str(ROOT / folder), "-B", str(build_dir), "-G", "Ninja"]
        + [f"-DPython_EXECUTABLE={sys.executable}", *defines],
        env=user_env(),
        capture_output=True,
        text=True,
        timeout=seconds(120),
    )


@pytest.mark.parametrize("folder", list(EXTENSION_BUILDS))
def test_an_extension_build_refuses_to_go_on_without_the_c_api_layer(folder, tmp_path):
    layer_option, pure_option, _ = EXTENSION_BUILDS[folder]
    missing = tmp_path / "no-layer-here"
    done = configure(folder, tmp_path / "build", f"-D{layer_option}={missing}")
    assert done.returncode != 0
    assert "C API layer" in done.stderr and str(missing) in done.stderr, done.stderr
    assert pure_option in done.stderr, "the error must say how to ask for the Python package alone"


@pytest.mark.parametrize("pure", [False, True], ids=["compiled", "pure"])
@pytest.mark.parametrize("folder", list(EXTENSION_BUILDS))
def test_an_extension_is_built_unless_the_python_package_alone_is_asked_for(folder, pure, tmp_path):
    layer_option, pure_option, own_sources = EXTENSION_BUILDS[folder]
    # The missing layer must not matter once the Python package alone is asked for.
    defines = [f"-D{pure_option}=ON", f"-D{layer_option}={tmp_path / 'none'}"] if pure else []
    done = configure(folder, tmp_path / "build", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *defines)
    assert done.returncode == 0, done.stdout + done.stderr
    commands_file = tmp_path / "build" / "compile_commands.json"
    entries = json.loads(commands_file.read_text()) if commands_file.exists() else []
    sources = {Path(entry["file"]).name for entry in entries}
    if pure:
        assert sources == set()
    else:
        # Its own sources and the layer's, compiled by this build.
        assert own_sources | {"attr.cpp", "function.cpp"} <= sources
