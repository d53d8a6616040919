"""A columnar copy of each CSV file read, so that the next load maps it instead of parsing.

An entry is a folder of .npy files (one per column) and meta.json, found
under a key made of the file's absolute path, size, modification time and a
hash of its first and last blocks: a file that changed in any of these is
never served from an old entry. One entry is kept per source file; storing a
new one drops the old. Entries are written into a temporary folder and
renamed into place, so a reader (another sweep worker, say) sees a whole
entry or none. A hit maps the files copy-on-write: the arrays are ordinary
writable arrays to their users, and the entry is never changed through them.
Anything wrong with the cache (no room, no permission, a
damaged entry) only means the file is parsed again.

An entry is written by a background thread while the caller goes on with
the columns (which nobody writes to); the process waits for it at exit, and
wait_for_writes() waits for it earlier.
"""

import hashlib
import json
import os
import shutil
import tempfile
import threading
from pathlib import Path

import numpy as np

from .market_data import BarSeries, TickSeries

FORMAT = 1  # bump when what an entry holds changes
BLOCK = 1 << 16  # bytes hashed at each end of the file
ENV_DIR = "WQ_BACKTEST_CACHE_DIR"

_writers = []
_writers_lock = threading.Lock()


def _forget_writers_in_child():
    # A forked child has none of the parent's threads, and the lock may have been held at the fork.
    global _writers_lock
    _writers_lock = threading.Lock()
    _writers.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_writers_in_child)


def wait_for_writes():
    """Returns once every entry being written in the background is in place (or given up)."""
    with _writers_lock:
        pending = list(_writers)
    for thread in pending:
        thread.join()


_TICK_FIELDS = ("times", "last_price", "volume", "bid_price_1", "ask_price_1")
_BAR_FIELDS = ("times", "open", "high", "low", "close", "volume")


def default_cache_dir() -> Path:
    """$WQ_BACKTEST_CACHE_DIR, else the user's cache directory for wq-backtest."""
    chosen = os.environ.get(ENV_DIR)
    if chosen:
        return Path(chosen)
    import platformdirs

    return Path(platformdirs.user_cache_dir("wq-backtest", appauthor=False)) / "columns"


def _file_key(path: Path):
    """(folder of the source file's entries, name of the entry for its present state)."""
    resolved = str(path.resolve())
    stat = os.stat(resolved)
    digest = hashlib.sha256(f"{FORMAT}\0{resolved}\0{stat.st_size}\0{stat.st_mtime_ns}\0".encode())
    with open(resolved, "rb") as f:
        digest.update(f.read(BLOCK))
        if stat.st_size > BLOCK:
            f.seek(max(stat.st_size - BLOCK, BLOCK))
            digest.update(f.read(BLOCK))
    folder = hashlib.sha256(resolved.encode()).hexdigest()[:24]
    return folder, digest.hexdigest()[:32]


class ColumnCache:
    def __init__(self, root=None):
        self.root = Path(root) if root is not None else default_cache_dir()

    def entry(self, path):
        """The entry folder for the file as it is now (None if the file cannot be read)."""
        try:
            folder, name = _file_key(Path(path))
        except OSError:
            return None
        return self.root / folder / name

    def load(self, path, entry):
        """(kind, series, ignored columns) from the entry, or None."""
        if entry is None or not (entry / "meta.json").is_file():
            return None
        try:
            meta = json.loads((entry / "meta.json").read_text(encoding="utf-8"))
            kind = meta["kind"]
            fields = _TICK_FIELDS if kind == "tick" else _BAR_FIELDS
            columns = {}
            for name in fields:
                file = entry / f"{name}.npy"
                columns[name] = np.asarray(np.load(file, mmap_mode="c")) if file.exists() else None
            if any(len(c) != meta["rows"] for c in columns.values() if c is not None):
                raise ValueError("columns of unequal length")
            series_type = TickSeries if kind == "tick" else BarSeries
            return kind, series_type(str(path), **columns), tuple(meta["ignored"])
        except (OSError, ValueError, KeyError, TypeError):
            shutil.rmtree(entry, ignore_errors=True)
            return None

    def store_in_background(self, path, entry, kind, series, ignored):
        """store() on a thread of its own; the process does not exit before it is done."""

        def write():
            try:
                self.store(path, entry, kind, series, ignored)
            finally:
                with _writers_lock:
                    _writers.remove(thread)

        thread = threading.Thread(target=write, name="column-cache-writer")
        with _writers_lock:
            _writers.append(thread)
        thread.start()

    def store(self, path, entry, kind, series, ignored) -> bool:
        """Keeps the columns under ``entry``, the key taken before the file was read.

        Nothing is stored if the file's key is no longer ``entry``: it changed
        while it was being read, and these columns may be of neither state.
        """
        if entry is None or self.entry(path) != entry:
            return False
        fields = _TICK_FIELDS if kind == "tick" else _BAR_FIELDS
        try:
            entry.parent.mkdir(parents=True, exist_ok=True)
            scratch = Path(tempfile.mkdtemp(prefix=".new-", dir=entry.parent))
        except OSError:
            return False
        try:
            for name in fields:
                column = getattr(series, name)
                if column is not None:
                    np.save(scratch / f"{name}.npy", np.ascontiguousarray(column), allow_pickle=False)
            meta = {"kind": kind, "rows": len(series), "ignored": list(ignored), "source": str(path)}
            (scratch / "meta.json").write_text(json.dumps(meta), encoding="utf-8")
            try:
                os.rename(scratch, entry)
            except OSError:  # another process stored the same entry first
                return entry.is_dir()
            for old in entry.parent.iterdir():  # older states of the same file
                if old != entry and not old.name.startswith(".new-"):
                    shutil.rmtree(old, ignore_errors=True)
            return True
        except OSError:
            return False
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
