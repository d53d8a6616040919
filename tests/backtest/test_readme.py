"""The guide's command blocks marked runnable run as they stand, in order, in a folder of their own.

The guide is README.md and the pages of docs/, read in the order of the
index (docs/README.md). Each block after a ``<!-- runnable -->`` line runs in
one temporary folder (shell blocks with bash -e, Python blocks with the venv's
interpreter), so later blocks see what earlier ones wrote, as a reader pasting
them would. The folder links to the checkout's .venv and samples, so the
commands read exactly as printed; scripts/backtest.sh is called in the checkout.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from waiting import seconds

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
INDEX = DOCS / "README.md"
BLOCK = re.compile(r"^<!-- runnable -->\n```(\w+)\n(.*?)^```$", re.S | re.M)
# A link to a page beside the index: [text](page.md) or [text](page.md#part).
PAGE_LINK = re.compile(r"\]\(([\w.-]+\.md)(?:#[\w-]*)?\)")


def index_pages() -> list[str]:
    """The pages the index links to, first link first, each once."""
    return list(dict.fromkeys(PAGE_LINK.findall(INDEX.read_text(encoding="utf-8"))))


def guide_pages() -> list[Path]:
    """README.md, then every page of docs/ in the order of the index."""
    order = index_pages()
    listed = [DOCS / name for name in order if (DOCS / name).is_file()]
    others = sorted(p for p in DOCS.glob("*.md") if p != INDEX and p.name not in order)
    return [README, *listed, *others]


def runnable_blocks(pages=None):
    return [
        (lang, body)
        for page in (guide_pages() if pages is None else pages)
        for lang, body in BLOCK.findall(page.read_text(encoding="utf-8"))
    ]


def _setup_is_current() -> bool:
    done = subprocess.run(
        ["bash", "-c", f'source "{ROOT}/scripts/_env.sh" && setup_is_current'], capture_output=True, text=True
    )
    return done.returncode == 0


def test_the_readme_marks_blocks_of_each_kind():
    kinds = [lang for lang, _ in runnable_blocks([README])]
    assert kinds.count("sh") >= 3 and "python" in kinds
    # The notebook page's worked example is run too, not only the README's short one.
    assert [lang for lang, _ in runnable_blocks([DOCS / "notebook.md"])] == ["python"]


def test_every_page_of_the_docs_is_in_the_index():
    pages = sorted(p.name for p in DOCS.glob("*.md") if p != INDEX)
    assert pages and [p for p in pages if p not in index_pages()] == []


def test_the_readmes_runnable_blocks_run_in_order(tmp_path):
    if not _setup_is_current():
        pytest.skip("the venv is not an install of these sources (scripts/backtest.sh would set it up again)")
    venv = Path(sys.prefix)
    (tmp_path / ".venv").symlink_to(venv, target_is_directory=True)
    (tmp_path / "samples").symlink_to(ROOT / "samples", target_is_directory=True)
    before = sorted(p.name for p in ROOT.iterdir())
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for number, (lang, body) in enumerate(runnable_blocks(), 1):
        if lang == "sh":
            script = body.replace("bash scripts/", f"bash {ROOT}/scripts/")
            command = ["bash", "-e", "-c", script]
        else:
            (tmp_path / f"block{number}.py").write_text(body, encoding="utf-8")
            command = [str(venv / "bin" / "python"), f"block{number}.py"]
        done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=seconds(600))
        assert done.returncode == 0, f"guide block {number} ({lang}) failed:\n{body}\n{done.stderr[-3000:]}"
    # What the blocks wrote is in the folder they ran in, nothing in the checkout.
    for folder in ("backtest-out", "run-sell", "run-semicolon", "run-epoch", "run-bars", "sweep-out", "research"):
        assert (tmp_path / folder / "summary.json").exists() or (tmp_path / folder / "results.csv").exists(), folder
    # Tools the suite's other workers run at the same time leave their caches at the top (pytest,
    # hypothesis); anything else new there came from a block of the guide.
    tool_caches = {".hypothesis", ".pytest_cache", ".mypy_cache", ".ruff_cache"}
    assert sorted(p.name for p in ROOT.iterdir() if p.name not in tool_caches) == [
        name for name in before if name not in tool_caches
    ]
