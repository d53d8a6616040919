"""Warnings are errors in our builds and only there: a user's plain build must not fail on a new warning."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from packaging_support import ROOT, user_env
from waiting import seconds

CMAKE = Path(sys.executable).parent / "cmake"


def compile_flags(build_dir, *defines, folder=""):
    done = subprocess.run(
        [
            str(CMAKE),
            "-S",
            str(ROOT / folder),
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
    return [(Path(entry["file"]), entry["command"].split()) for entry in commands]


# The three CMake projects that compile the C API layer: the module (the root), the stand-in
# host's accelerator and the backtester's replay. One switch of each name rules all three.
CMAKE_PROJECTS = ["", "host", "backtest"]


@pytest.mark.parametrize("folder", CMAKE_PROJECTS, ids=["module", "host", "backtest"])
@pytest.mark.parametrize("defines, werror", [((), False), (("-DWQ_WERROR=ON",), True), (("-DWQ_WERROR=OFF",), False)])
def test_werror_follows_the_wq_werror_option(folder, defines, werror, tmp_path):
    for source, command in compile_flags(tmp_path / "build", *defines, folder=folder):
        assert ("-Werror" in command) is werror, command
        assert "-Wall" in command and "-Wextra" in command
        # The layer reads CPython's structures through pointers of other types
        # (py/version_internals.hpp): its own units, in every project, and the module's, which use
        # its attribute caches, are built without that assumption.
        if folder == "" or source.parent == ROOT / "capi" / "src":
            assert "-fno-strict-aliasing" in command, command


# The distributions with an extension of their own over the C API layer: folder, the option naming
# the layer's directory, the option asking for the Python package alone, and sources of its own.
EXTENSION_BUILDS = {
    "host": ("WQ_CAPI_DIR", "WQ_BUILD_PURE_PYTHON", {"module.cpp", "records.cpp", "tick_api.cpp"}),
    "backtest": ("WQ_CAPI_DIR", "WQ_BUILD_PURE_PYTHON", {"module.cpp", "tick_rows.cpp", "drive_ticks.cpp"}),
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


@pytest.mark.parametrize("folder", CMAKE_PROJECTS, ids=["module", "host", "backtest"])
@pytest.mark.parametrize("sanitize", [False, True], ids=["plain", "sanitized"])
def test_every_project_is_sanitized_by_the_one_wq_sanitize_option(folder, sanitize, tmp_path):
    commands = compile_flags(tmp_path / "build", f"-DWQ_SANITIZE={'ON' if sanitize else 'OFF'}", folder=folder)
    for _, command in commands:
        assert any(flag.startswith("-fsanitize=address") for flag in command) is sanitize, command


def build_switches(folder):
    """The CMake options a pip build of the distribution in folder takes from the environment."""
    text = (ROOT / folder / "pyproject.toml").read_text()
    section = text.split("[tool.scikit-build.cmake.define]", 1)[1].split("\n[", 1)[0]
    switches = {}
    for line in section.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            option, _, value = line.partition("=")
            env = value.split('env = "', 1)[1].split('"', 1)[0]
            switches[option.strip()] = env
    return switches


@pytest.mark.parametrize("folder", CMAKE_PROJECTS, ids=["module", "host", "backtest"])
def test_a_pip_build_takes_each_switch_from_the_variable_of_its_own_name(folder):
    switches = build_switches(folder)
    assert {"WQ_SANITIZE", "WQ_WERROR"} <= set(switches)
    if folder:
        assert "WQ_BUILD_PURE_PYTHON" in switches
    for option, env in switches.items():
        assert env == option
    # Every switch is documented in the one place that lists them.
    documented = (ROOT / "docs" / "build-options.md").read_text()
    for option in switches:
        assert f"`{option}`" in documented, option
