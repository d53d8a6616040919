"""The backtester and the stand-in host are separate distributions: neither reaches into the
other's private names, so either can change its insides without breaking the other.

The backtester's compiled replay includes only the repository's C API layer ("py/...") and the
host's public C header ("orvan_qmr/..."), never the host accelerator's own headers; its Python
imports no underscore module or name of the host; the host imports nothing of the backtester.
"""

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def python_files(folder):
    return sorted(p for p in folder.rglob("*.py") if "build" not in p.relative_to(ROOT).parts)


def imported(path):
    """(module, name) for every import in a file; name is None for `import module`."""
    tree = ast.parse(path.read_text(), str(path))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name, None
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            for alias in node.names:
                yield node.module, alias.name


def test_the_compiled_replay_includes_only_the_layer_and_the_hosts_public_header():
    native = ROOT / "backtest" / "native"
    sources = sorted(native.glob("*.[ch]pp"))
    assert sources, f"no sources under {native}"
    for source in sources:
        for name in INCLUDE.findall(source.read_text()):
            local = (native / name).is_file()
            assert local or name.startswith(("py/", "orvan_qmr/")), f"{source.name} includes {name!r}"


@pytest.mark.parametrize(
    "folder, other",
    [("backtest/wq_backtest", "orvan_ctastrategy"), ("host/orvan_ctastrategy", "wq_backtest")],
    ids=["backtester-to-host", "host-to-backtester"],
)
def test_python_imports_no_private_name_of_the_other_distribution(folder, other):
    files = python_files(ROOT / folder)
    assert files
    for path in files:
        for module, name in imported(path):
            if module != other and not module.startswith(other + "."):
                continue
            assert other != "wq_backtest", f"{path.relative_to(ROOT)} imports {module}"
            private = [part for part in module.split(".") + [name or ""] if part.startswith("_")]
            assert not private, f"{path.relative_to(ROOT)} imports {module} {name or ''}"
