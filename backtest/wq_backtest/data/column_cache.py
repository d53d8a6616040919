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

The cache keeps itself under a size cap (DEFAULT_MAX_SIZE, or
$WQ_BACKTEST_CACHE_MAX_SIZE, or what the caller gives): each store, once its
entry is in place, drops the entries whose source file is gone and then the
least recently used ones until the rest fit. A hit sets its entry folder's
modification time to now, which is what "recently used" reads. Only folders
laid out as entries (a hex name under a hex name, holding meta.json) are ever
dropped, and of them only the files an entry is made of; anything else in the
cache folder is left alone. Entries of an older FORMAT count as gone. A process that maps an entry
keeps its columns when another process drops it: the mapping outlives the
files' names.

An entry is written by a background thread while the caller goes on with
the columns (which nobody writes to); the process waits for it at exit, and
wait_for_writes() waits for it earlier.
"""

import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import zlib
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction
from pathlib import Path
from typing import Any

import numpy as np

from ..errors import SettingError
from .market_data import BarSeries, TickSeries
from .scratch import remove_dead_scratch, scratch_name

FORMAT = 3  # bump when what an entry holds changes
BLOCK = 1 << 16  # bytes hashed at each end of the file
ENV_DIR = "WQ_BACKTEST_CACHE_DIR"
ENV_MAX_SIZE = "WQ_BACKTEST_CACHE_MAX_SIZE"
DEFAULT_MAX_SIZE = 5 << 30
_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([KMGT]?)(?:I?B)?\s*", re.IGNORECASE)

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


def parse_size(text: str | int) -> int:
    """Bytes of a size such as 5G, 500M, 1.5G or 123456 (K, M, G, T: powers of 1024; a trailing B or iB allowed)."""
    if isinstance(text, int) and not isinstance(text, bool):
        if text < 0:
            raise ValueError(f"{text} is not a size (a size is 0 or more)")
        return text
    match = _SIZE.fullmatch(str(text))
    if match is None:
        raise ValueError(f"{text!r} is not a size (bytes, or a number with K, M, G or T: 500M, 5G)")
    number, unit = match.groups()
    return int(Fraction(number) * _UNITS[unit.upper()])  # exact: no float rounding, no overflow


def default_max_size() -> int:
    """$WQ_BACKTEST_CACHE_MAX_SIZE, else DEFAULT_MAX_SIZE."""
    chosen = os.environ.get(ENV_MAX_SIZE)
    if chosen:
        try:
            return parse_size(chosen)
        except ValueError as exc:
            raise SettingError(f"${ENV_MAX_SIZE}: {exc}") from None
    return DEFAULT_MAX_SIZE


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


_FOLDER_NAME = re.compile(r"[0-9a-f]{24}")
_ENTRY_NAME = re.compile(r"[0-9a-f]{32}")
_ENTRY_FILES = ("meta.json", *(f"{name}.npy" for name in dict.fromkeys(_TICK_FIELDS + _BAR_FIELDS)))


def _remove_entry(entry: Path) -> None:
    """Removes the files an entry is made of (meta.json first, so that readers see it gone), then its
    folder and its source's folder if nothing else is left in them."""
    for name in _ENTRY_FILES:
        try:
            os.unlink(entry / name)
        except FileNotFoundError:
            pass
        except OSError:
            return
    for folder in (entry, entry.parent):
        try:
            os.rmdir(folder)
        except OSError:
            return


def _mark_used(entry: Path) -> None:
    """Sets the entry folder's modification time, the size cap's "last used", to now.

    The time is given from the fine clock: the kernel's own "now" for a file
    is coarse, and two uses a few milliseconds apart must not tie.
    """
    now = time.time_ns()
    try:
        os.utime(entry, ns=(now, now))
    except OSError:
        pass


def _entry_size(entry: Path) -> int:
    total = 0
    for name in _ENTRY_FILES:
        try:
            total += os.stat(entry / name).st_size
        except OSError:
            pass
    return total


def _source_gone(entry: Path) -> bool:
    """Whether the entry's meta.json names a source file that no longer exists.

    An entry of an older format is as good as gone (nothing looks it up any
    more); one whose meta.json cannot be read is left to the size cap.
    """
    try:
        meta = json.loads((entry / "meta.json").read_text(encoding="utf-8"))
        if not isinstance(meta, dict) or not isinstance(meta.get("format"), int):
            return False
        if meta["format"] < FORMAT:
            return True
        recorded = meta.get("path")
        if meta["format"] != FORMAT or not isinstance(recorded, str):
            return False
        return not os.path.lexists(os.fsencode(recorded))
    except Exception:  # RecursionError (a meta.json nested deep) among them
        return False


class ColumnCache:
    def __init__(self, root: str | os.PathLike[str] | None = None, max_size: int | str | None = None) -> None:
        self.root = Path(root) if root is not None else default_cache_dir()
        if max_size is None:
            self.max_size = default_max_size()
        else:
            try:
                self.max_size = parse_size(max_size)
            except ValueError as exc:
                raise SettingError(f"cache size: {exc}") from None
        self.damage: str | None = None  # what was wrong with the entry the last load dropped

    def entry(self, path: str | os.PathLike[str]) -> Path | None:
        """The entry folder for the file as it is now (None if the file cannot be read)."""
        try:
            folder, name = _file_key(Path(path))
        except OSError:
            return None
        return self.root / folder / name

    def entries(self) -> list[Path]:
        """The entry folders in the cache folder: a hex name under a hex name, with a meta.json."""
        found: list[Path] = []
        try:
            folders = [f for f in os.scandir(self.root) if _FOLDER_NAME.fullmatch(f.name)]
        except OSError:
            return found
        for folder in folders:
            try:
                if not folder.is_dir(follow_symlinks=False):
                    continue
                names = [e.name for e in os.scandir(folder.path) if _ENTRY_NAME.fullmatch(e.name)]
            except OSError:
                continue
            for name in names:
                entry = Path(folder.path) / name
                if not entry.is_symlink() and (entry / "meta.json").is_file():
                    found.append(entry)
        return found

    def tidy(self, keep: Path | None = None) -> list[Path]:
        """Drops the entries whose source file is gone, then the least recently used ones while the
        rest are over the size cap; never ``keep``. Returns the entries dropped."""
        dropped: list[Path] = []
        kept: list[tuple[int, int, Path]] = []
        for entry in self.entries():
            if entry != keep and _source_gone(entry):
                _remove_entry(entry)
                dropped.append(entry)
                continue
            try:
                used = os.stat(entry).st_mtime_ns
            except OSError:
                continue
            kept.append((used, _entry_size(entry), entry))
        total = sum(size for _, size, _ in kept)
        for _, size, entry in sorted(kept):
            if total <= self.max_size:
                break
            if entry == keep:
                continue
            _remove_entry(entry)
            dropped.append(entry)
            total -= size
        return dropped

    def load(self, path: str | os.PathLike[str], entry: Path) -> tuple[str, Any, tuple[str, ...]] | None:
        """(kind, series, ignored columns) from the entry, or None.

        A damaged entry is removed; ``self.damage`` then says what was wrong with it.
        An entry dropped by another process while it was being read is only a miss.
        """
        self.damage = None
        if entry is None or not (entry / "meta.json").is_file():
            return None
        try:
            hit = self._load(path, entry)
        except Exception as exc:
            if not (entry / "meta.json").exists():
                return None  # dropped under us (the size cap of another process): a miss, not damage
            self.damage = " ".join(str(exc).split())[:300] or type(exc).__name__
            _remove_entry(entry)
            return None
        _mark_used(entry)
        return hit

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
        wanted = [getattr(series, name) for name in fields]
        if sum(np.asarray(c).nbytes + 128 for c in wanted if c is not None) > self.max_size:
            return False  # bigger than the whole cache may be
        try:
            entry.parent.mkdir(parents=True, exist_ok=True)
            remove_dead_scratch(entry.parent, _SCRATCH)
            scratch = Path(tempfile.mkdtemp(prefix=scratch_name(_SCRATCH), dir=entry.parent))
        except OSError:
            return False
        try:
            recorded = {}
            for name, column in zip(fields, wanted):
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
                # The absolute path, a name that is not UTF-8 kept byte for byte (JSON escapes its
                # surrogates): what tidy() checks the source file is still there by.
                "path": os.fsdecode(os.fsencode(Path(path).resolve())),
            }
            (scratch / "meta.json").write_text(json.dumps(meta), encoding="utf-8")
            try:
                os.rename(scratch, entry)
            except OSError:  # another process stored the same entry first
                return entry.is_dir()
            _mark_used(entry)
            for old in entry.parent.iterdir():  # older states of the same file
                if old != entry and _ENTRY_NAME.fullmatch(old.name):
                    _remove_entry(old)
            self.tidy(keep=entry)
            return True
        except OSError:
            return False
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
