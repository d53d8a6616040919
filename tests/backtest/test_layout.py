"""The backtester's stages import one way: data <- run <- results <- output <- sweep <- research <- cli, no cycles.

Read from the installed package's source, so a module that reaches up a stage
(or two modules that import each other) fails here rather than as a cycle at
import time in some later change.
"""

import ast
from pathlib import Path

import pytest
import wq_backtest

STAGES = ("data", "run", "results", "output", "sweep", "research", "cli")
# Modules of the package's top level that every stage may use.
BASE = {"errors", "watch"}
ROOT = Path(wq_backtest.__file__).parent


def _module_name(path: Path) -> str:
    parts = list(path.relative_to(ROOT).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(["wq_backtest", *parts])


def _imports(path: Path) -> set[str]:
    """Every wq_backtest module ``path`` imports, at module level or inside functions."""
    name = _module_name(path)
    package = name.split(".") if path.name == "__init__.py" else name.split(".")[:-1]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name.startswith("wq_backtest"))
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[: len(package) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            elif node.module and node.module.startswith("wq_backtest"):
                target = node.module
            else:
                continue
            # "from . import chart" names a module; "from .engine import run" names a module too.
            for alias in node.names:
                candidate = f"{target}.{alias.name}"
                found.add(candidate if _source_of(candidate) is not None else target)
    return {m for m in found if _source_of(m) is not None}


def _source_of(module: str) -> Path | None:
    rel = Path(*module.split(".")[1:])
    for candidate in (ROOT / rel.with_suffix(".py"), ROOT / rel / "__init__.py"):
        if candidate.is_file():
            return candidate
    return None


def _stage(module: str) -> str | None:
    parts = module.split(".")
    return parts[1] if len(parts) > 1 and parts[1] in STAGES else None


MODULES = sorted(ROOT.rglob("*.py"))


def test_every_module_lives_in_a_stage_or_is_shared():
    loose = [
        _module_name(p)
        for p in MODULES
        if _stage(_module_name(p)) is None and _module_name(p).split(".")[-1] not in BASE | {"wq_backtest", "__main__"}
    ]
    assert loose == []


@pytest.mark.parametrize("path", [p for p in MODULES if _stage(_module_name(p))], ids=_module_name)
def test_no_module_imports_a_later_stage(path):
    here = STAGES.index(_stage(_module_name(path)))
    upward = sorted(m for m in _imports(path) if m == "wq_backtest" or (_stage(m) and STAGES.index(_stage(m)) > here))
    assert upward == [], f"{_module_name(path)} reaches up to {upward}"


@pytest.mark.parametrize("module", sorted(BASE))
def test_shared_modules_import_no_stage(module):
    assert _imports(ROOT / f"{module}.py") == set()


def test_no_import_cycle():
    graph = {_module_name(p): _imports(p) - {_module_name(p)} for p in MODULES}
    # A package's __init__ re-exports its modules; the edges that matter run between modules.
    graph["wq_backtest"] = set()
    cycle = _find_cycle(graph)
    assert cycle is None, " -> ".join(cycle)


def _find_cycle(graph):
    state = {}
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, set())):
            if state.get(nxt) == "open":
                return path[path.index(nxt) :] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        state[node] = "done"
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None
