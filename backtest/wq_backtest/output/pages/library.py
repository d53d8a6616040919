"""What every page is made of: the charting library beside it, the page's style and script from the
.css and .js files of this package, and its data as JSON the browser reads without running it."""

import html
import json
import os
import shutil
from functools import cache
from pathlib import Path

LIBRARY = "plotly.min.js"
_HERE = Path(__file__).parent


@cache
def asset(name: str) -> str:
    """The text of one of this package's .css or .js files."""
    return (_HERE / name).read_text(encoding="utf-8")


def style(*names: str) -> str:
    """The page's <style> element: the shared theme, then the page's own rules (which win)."""
    return "<style>\n" + "".join(asset(n) for n in ("theme.css", *names)) + "</style>"


def script(*names: str) -> str:
    """The page's drawing script: the shared theme's helpers, then the page's own files."""
    return "<script>\n" + "".join(asset(n) for n in ("theme.js", *names)) + "</script>"


def json_script(element_id: str, value: object) -> str:
    """``value`` as JSON in a script element the page reads; "</" would end the element."""
    text = json.dumps(value, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")
    return f'<script type="application/json" id="{html.escape(element_id)}">{text}</script>'


def relative(target: str | os.PathLike[str], page: Path) -> str:
    """``target`` by its path from the page's folder, as the page names it."""
    return os.path.relpath(target, page.parent).replace(os.sep, "/")


def library_tag(library: str | os.PathLike[str], page: Path) -> str:
    return f'<script src="{html.escape(relative(library, page))}"></script>'


def library_source() -> Path:
    """The charting library's minified bundle, as the plotly package ships it. Found without
    importing the package, which a sweep would pay for after its last trial."""
    import importlib.util

    found = importlib.util.find_spec("plotly")
    if found is None or not found.submodule_search_locations:
        raise ModuleNotFoundError("No module named 'plotly'", name="plotly")
    return Path(list(found.submodule_search_locations)[0]) / "package_data" / LIBRARY


def share_library(folder: str | os.PathLike[str]) -> Path:
    """Puts one copy of the charting library in ``folder`` (kept when it is already that file), for
    every page written there or below to load by a relative path."""
    source = library_source()
    target = Path(folder) / LIBRARY
    if not (target.exists() and target.stat().st_size == source.stat().st_size and _same(source, target)):
        shutil.copyfile(source, target)
    return target


# (size, mtime in ns, SHA-256) of the library's bundle as it was hashed
LibraryDigest = tuple[int, int, str]


def library_digest() -> LibraryDigest | None:
    """The bundle's size, time and SHA-256, or None when it cannot be read. A sweep has it hashed
    aside while its trials run, for the record of its output folder, which would otherwise hash the
    copy after the last trial."""
    from ..ownership import file_digest

    try:
        source = library_source()
        before = source.stat()
        digest = file_digest(source)
        after = source.stat()
    except (OSError, ModuleNotFoundError):
        return None
    if (before.st_size, before.st_mtime_ns) != (after.st_size, after.st_mtime_ns):
        return None  # changed while it was read
    return after.st_size, after.st_mtime_ns, digest


def copy_digest(digest: LibraryDigest | None) -> tuple[int, str] | None:
    """(size, SHA-256) of the copy share_library() just put in a folder, from ``digest`` taken earlier,
    when the bundle is still the file that was hashed; else None (the copy is then hashed itself)."""
    if digest is None:
        return None
    try:
        now = library_source().stat()
    except (OSError, ModuleNotFoundError):
        return None
    return (digest[0], digest[2]) if (now.st_size, now.st_mtime_ns) == digest[:2] else None


def _same(a: str | os.PathLike[str], b: str | os.PathLike[str]) -> bool:
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()
