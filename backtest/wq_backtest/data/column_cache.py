"""A columnar copy of each CSV or Parquet file read, so that the next load maps it instead of parsing.

An entry is a folder of .npy files (one per column) and meta.json, found
under a key made of the file's absolute path, device, inode, size,
modification time, status-change time and a hash of its first and last
blocks. The status-change time (ctime) is the one a user cannot put back:
an edit in place, even one of the same size with the modification time
restored afterwards, sets it to now, and so does a file put in the old
one's place (a new inode too). A file that changed in any of these is never
served from an old entry. meta.json records each column's dtype, length and
CRC-32, and a hit checks all three (the CRC over the whole column, the
columns side by side on threads, which zlib runs without the GIL), so a
damaged or altered entry is dropped and the file parsed again, with a note. One entry is kept per source file; storing a
new one drops the old. Entries are written into a temporary folder and
renamed into place, so a reader (another sweep worker, say) sees a whole
entry or none. A hit maps the files copy-on-write: the arrays are ordinary
writable arrays to their users, and the entry is never changed through them.
Anything wrong with the cache (no room, no permission, a
damaged entry) only means the file is parsed again. A writer's scratch
folder is named after its process; one left by a killed process is removed
by the next store.

An entry is written by a background thread while the caller goes on with
the columns (which nobody writes to); the process waits for it at exit, and
wait_for_writes() waits for it earlier.
"""

import hashlib
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import zlib
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np

from .market_data import BarSeries, TickSeries
from .scratch import remove_dead_scratch, scratch_name

FORMAT = 2  # bump when what an entry holds changes
BLOCK = 1 << 16  # bytes hashed at each end of the file
ENV_DIR = "WQ_BACKTEST_CACHE_DIR"

_writers: list[threading.Thread] = []
_writers_lock = threading.Lock()


def _forget_writers_in_child() -> None:
    # A forked child has none of the parent's threads, and the lock may have been held at the fork.
    global _writers_lock
    _writers_lock = threading.Lock()
    _writers.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_writers_in_child)


def wait_for_writes() -> None:
    """Returns once every entry being written in the background is in place (or given up)."""
    with _writers_lock:
        pending = list(_writers)
    for thread in pending:
        thread.join()


_TICK_FIELDS = ("times", "last_price", "volume", "bid_price_1", "ask_price_1")
_BAR_FIELDS = ("times", "open", "high", "low", "close", "volume")
_REQUIRED = {"tick": _TICK_FIELDS[:3], "bar": _BAR_FIELDS}
_SCRATCH = ".new-"


class DamagedEntry(Exception):
    """A cache entry that does not hold what its meta.json says; the reason is the message."""


def _dtype_of(name: str) -> np.dtype:
    return np.dtype("M8[us]") if name == "times" else np.dtype(np.float64)


def _crc(column: np.ndarray) -> int:
    return zlib.crc32(np.ascontiguousarray(column).view(np.uint8).reshape(-1).data)


def default_cache_dir() -> Path:
    """$WQ_BACKTEST_CACHE_DIR, else the user's cache directory for wq-backtest."""
    chosen = os.environ.get(ENV_DIR)
    if chosen:
        return Path(chosen)
    import platformdirs

    return Path(platformdirs.user_cache_dir("wq-backtest", appauthor=False)) / "columns"


# File times come from the kernel's coarse clock, a tick of a few milliseconds: two changes within
# one tick give the same ctime. A key taken in the tick of the file's last change could therefore
# stand for contents that change again before that tick ends. The key is taken only once the
# coarse clock has moved past the file's ctime; any later change then gets a later ctime.
_COARSE_CLOCK = getattr(time, "CLOCK_REALTIME_COARSE", 5 if sys.platform.startswith("linux") else None)


class _Unsettled(OSError):
    """A file whose status-change time lies ahead of the clock: no key can be trusted for it."""


def _settled_stat(path: bytes) -> os.stat_result:
    stat = os.stat(path)
    if _COARSE_CLOCK is None:
        return stat
    for _ in range(200):
        try:
            now = time.clock_gettime_ns(_COARSE_CLOCK)
        except OSError:
            return stat
        if now > stat.st_ctime_ns:
            return stat
        time.sleep(0.002)
        stat = os.stat(path)
    raise _Unsettled(f"{path!r} changes at a time ahead of the clock")


def _file_key(path: Path) -> tuple[str, str]:
    """(folder of the source file's entries, name of the entry for its present state)."""
    resolved = os.fsencode(path.resolve())  # bytes: a file name need not be UTF-8
    stat = _settled_stat(resolved)
    state = (FORMAT, stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtime_ns, stat.st_ctime_ns)
    digest = hashlib.sha256(resolved + b"\0" + "\0".join(map(str, state)).encode() + b"\0")
    with open(resolved, "rb") as f:
        digest.update(f.read(BLOCK))
        if stat.st_size > BLOCK:
            f.seek(max(stat.st_size - BLOCK, BLOCK))
            digest.update(f.read(BLOCK))
    folder = hashlib.sha256(resolved).hexdigest()[:24]
    return folder, digest.hexdigest()[:32]


class ColumnCache:
    def __init__(self, root: str | os.PathLike[str] | None = None) -> None:
        self.root = Path(root) if root is not None else default_cache_dir()
        self.damage: str | None = None  # what was wrong with the entry the last load dropped

    def entry(self, path: str | os.PathLike[str]) -> Path | None:
        """The entry folder for the file as it is now (None if the file cannot be read)."""
        try:
            folder, name = _file_key(Path(path))
        except OSError:
            return None
        return self.root / folder / name

    def load(self, path: str | os.PathLike[str], entry: Path) -> tuple[str, Any, tuple[str, ...]] | None:
        """(kind, series, ignored columns) from the entry, or None.

        A damaged entry is removed; ``self.damage`` then says what was wrong with it.
        """
        self.damage = None
        if entry is None or not (entry / "meta.json").is_file():
            return None
        try:
            return self._load(path, entry)
        except (DamagedEntry, OSError, ValueError, KeyError, TypeError, AttributeError) as exc:
            self.damage = " ".join(str(exc).split()) or type(exc).__name__
            shutil.rmtree(entry, ignore_errors=True)
            return None

    def _load(self, path: str | os.PathLike[str], entry: Path) -> tuple[str, Any, tuple[str, ...]]:
        meta = json.loads((entry / "meta.json").read_text(encoding="utf-8"))
        if not isinstance(meta, dict) or meta.get("format") != FORMAT:
            raise DamagedEntry("meta.json is not of this version")
        kind, rows, recorded = meta["kind"], meta["rows"], meta["columns"]
        if kind not in _REQUIRED or not isinstance(rows, int) or rows < 1 or not isinstance(recorded, dict):
            raise DamagedEntry(f"meta.json says kind {kind!r}, rows {rows!r}")
        fields = _TICK_FIELDS if kind == "tick" else _BAR_FIELDS
        if not set(_REQUIRED[kind]) <= set(recorded) <= set(fields):
            raise DamagedEntry(f"meta.json lists columns {sorted(recorded)}")
        columns: dict[str, Any] = dict.fromkeys(fields)
        for name in recorded:
            column = np.load(entry / f"{name}.npy", mmap_mode="c", allow_pickle=False)
            if column.dtype != _dtype_of(name) or column.shape != (rows,):
                raise DamagedEntry(f"column {name} is {column.dtype} of shape {column.shape}")
            columns[name] = np.asarray(column)
        names = list(recorded)
        with ThreadPoolExecutor(max_workers=len(names)) as pool:
            sums = list(pool.map(lambda n: _crc(columns[n]), names))
        for name, crc in zip(names, sums):
            if crc != recorded[name]:
                raise DamagedEntry(f"column {name} does not match its checksum")
        series_type = TickSeries if kind == "tick" else BarSeries
        ignored = meta["ignored"]
        if not isinstance(ignored, list) or not all(isinstance(n, str) for n in ignored):
            raise DamagedEntry("meta.json's ignored columns are not names")
        return kind, series_type(str(path), **columns), tuple(ignored)

    def store_in_background(
        self, path: str | os.PathLike[str], entry: Path, kind: str, series: Any, ignored: Sequence[str]
    ) -> None:
        """store() on a thread of its own; the process does not exit before it is done."""

        def write() -> None:
            try:
                self.store(path, entry, kind, series, ignored)
            finally:
                with _writers_lock:
                    _writers.remove(thread)

        thread = threading.Thread(target=write, name="column-cache-writer")
        with _writers_lock:
            _writers.append(thread)
        thread.start()

    def store(self, path: str | os.PathLike[str], entry: Path, kind: str, series: Any, ignored: Sequence[str]) -> bool:
        """Keeps the columns under ``entry``, the key taken before the file was read.

        Nothing is stored if the file's key is no longer ``entry``: it changed
        while it was being read, and these columns may be of neither state.
        """
        if entry is None or self.entry(path) != entry:
            return False
        fields = _TICK_FIELDS if kind == "tick" else _BAR_FIELDS
        try:
            entry.parent.mkdir(parents=True, exist_ok=True)
            remove_dead_scratch(entry.parent, _SCRATCH)
            scratch = Path(tempfile.mkdtemp(prefix=scratch_name(_SCRATCH), dir=entry.parent))
        except OSError:
            return False
        try:
            recorded = {}
            for name in fields:
                column = getattr(series, name)
                if column is not None:
                    column = np.ascontiguousarray(column, dtype=_dtype_of(name))
                    np.save(scratch / f"{name}.npy", column, allow_pickle=False)
                    recorded[name] = _crc(column)
            meta = {
                "format": FORMAT,
                "kind": kind,
                "rows": len(series),
                "columns": recorded,
                "ignored": list(ignored),
                "source": os.fsencode(str(path)).decode("utf-8", "backslashreplace"),
            }
            (scratch / "meta.json").write_text(json.dumps(meta), encoding="utf-8")
            try:
                os.rename(scratch, entry)
            except OSError:  # another process stored the same entry first
                return entry.is_dir()
            for old in entry.parent.iterdir():  # older states of the same file
                if old != entry and not old.name.startswith(_SCRATCH):
                    shutil.rmtree(old, ignore_errors=True)
            return True
        except OSError:
            return False
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
