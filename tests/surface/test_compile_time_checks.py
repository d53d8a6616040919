"""Mistakes the C API layer turns into compile errors, checked by compiling small sources against it.

Each case is a few lines that use the layer (capi/include/py) the way the
module's code does; the well-formed ones must compile and each mistake must be refused with its own
diagnostic, so a later change that loosens a check shows up here.
"""

import shutil
import subprocess
import sysconfig
import textwrap
from pathlib import Path

import pytest
from waiting import seconds

SRC = Path(__file__).resolve().parents[2] / "capi" / "include"
COMPILER = shutil.which("c++") or shutil.which("g++")

PRELUDE = """
    #include <algorithm>
    #include <array>
    #include "py/buffer.hpp"
    #include "py/error.hpp"
    #include "py/function.hpp"
    py::Ref body(py::Function&, PyObject* const*);
    constexpr const char* one[] = {"self"};
    constexpr const char* nine[] = {"self", "a", "b", "c", "d", "e", "f", "g", "h"};
"""

CASES = {
    "well-formed": (
        """
        py::Status step(py::Borrowed) { return py::failure; }
        py::Truth test() { return py::Truth::of(true); }
        py::Ref value() { py::Ref r = py::Ref::none(); py::Borrowed view = r; (void)view; return r; }
        constexpr std::array specs{py::FunctionSpec{"m", "", one, {nullptr, nullptr}, body}};
        static_assert(std::ranges::all_of(specs, [](const py::FunctionSpec& s) { return s.fits(); }));
    """,
        None,
    ),
    "a Status from {}": ("py::Status step() { return {}; }", "Status::Status()"),
    "a Truth from {}": ("py::Truth test() { return {}; }", "Truth::Truth()"),
    "a Ref from {}": ("py::Ref value() { return {}; }", "explicit"),
    "a view of a temporary Ref": ("py::Borrowed view() { return py::Ref::none(); }", "deleted function"),
    "a passed-on temporary Ref": (
        """
        py::Status use(py::Borrowed);
        py::Status step() { return use(py::Ref::none()); }
    """,
        "deleted function",
    ),
    # A copy would release the same view twice.
    "a copied buffer view": ("void keep(py::BufferView& v) { py::BufferView w = v; }", "deleted function"),
    # A copied field would give the same reference back twice.
    "a copied held field": ("void keep(py::Held& h) { py::Held g = h; }", "deleted function"),
    # The attribute caches read the interpreter's layouts through pointers of other types.
    "the private layouts under strict aliasing": ('#include "py/attr.hpp"', "needs -fno-strict-aliasing"),
    "a buffer view moved away": (
        "void keep(py::BufferView& v) { py::BufferView w = static_cast<py::BufferView&&>(v); }",
        "deleted function",
    ),
    "a parameter list larger than the call frame": (
        """
        constexpr std::array specs{py::FunctionSpec{"m", "", nine, {nullptr, nullptr}, body}};
        static_assert(std::ranges::all_of(specs, [](const py::FunctionSpec& s) { return s.fits(); }));
    """,
        "static assertion failed",
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_compiler_refuses_each_mistake(case, tmp_path):
    assert COMPILER, "no C++ compiler on PATH (the module's build needs one too)"
    code, diagnostic = CASES[case]
    source = tmp_path / "case.cpp"
    source.write_text(textwrap.dedent(PRELUDE) + textwrap.dedent(code))
    done = subprocess.run(
        [
            COMPILER,
            "-std=c++20",
            "-fsyntax-only",
            "-Wall",
            "-Wextra",
            f"-I{SRC}",
            f"-I{sysconfig.get_paths()['include']}",
            str(source),
        ],
        capture_output=True,
        text=True,
        timeout=seconds(120),
    )
    if diagnostic is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0 and diagnostic in done.stderr, done.stderr
