"""Which folders are this program's to replace or write into, and the record that proves it.

Every output folder holds a record file (MARKER): JSON naming each file the
program wrote there with its size and SHA-256. A folder may be replaced or
written into only when it does not exist, is empty, or holds a record that
accounts for every entry in it, byte for byte. A file the user added, a file
of ours the user edited, a sub-folder, a link: the folder is refused in one
line naming that entry. Names the record lists as ``pending`` (a sweep's
outputs while they are being written) are taken by name, and so are the
``live`` names a caller vouches for: the sweep journal, which changes with
every trial and proves itself by its own application id, checked before
anything is written.

Staging folders carry the pid of the process that made them in their names
(data.scratch); the next run removes those whose process is gone.
"""

import hashlib
import json
import os
import tempfile
from collections.abc import Collection, Iterable, Mapping
from pathlib import Path
from typing import Literal

from ..data.scratch import alive, remove_dead_scratch, scratch_name  # noqa: F401 (for the output stage)
from ..errors import BacktestError, shown

MARKER = ".wq-backtest-output"
PROGRAM = "wq-backtest"
_MARKER_SCRATCH = MARKER + ".tmp-"


def file_digest(path: str | os.PathLike[str]) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


_SERIAL_BYTES = 1 << 20  # files smaller than this in all are hashed one after the other


def describe(folder: Path, names: Iterable[str], known: Mapping[str, tuple[int, str]] | None = None) -> dict:
    """name -> {"size", "sha256"} of the named files in ``folder``; ``known``: name -> (size, SHA-256)
    of files whose writer knows what it wrote (a copy of a file it hashed), taken while the size is
    that one.

    Several files of some size are hashed on threads at once (hashing lets go of the GIL), so that
    the record of a sweep's folder, with its pages, does not wait on them one after the other."""
    names = list(names)
    sizes = {name: (folder / name).stat().st_size for name in names}
    digests = {n: k[1] for n, k in (known or {}).items() if n in sizes and sizes[n] == k[0]}
    hashed = [n for n in names if n not in digests]
    if len(hashed) < 2 or sum(sizes[n] for n in hashed) < _SERIAL_BYTES:
        digests.update((name, file_digest(folder / name)) for name in hashed)
    else:
        from concurrent.futures import ThreadPoolExecutor

        # The threads are joined before this returns: a caller that forks afterwards forks one thread.
        with ThreadPoolExecutor(max_workers=min(len(hashed), os.cpu_count() or 1, 8)) as pool:
            digests.update(zip(hashed, pool.map(file_digest, (folder / name for name in hashed))))
    return {name: {"size": sizes[name], "sha256": digests[name]} for name in names}


def read_record(folder: Path) -> dict | None:
    """The folder's record as a dict, or None when it has none or none of ours."""
    try:
        text = (folder / MARKER).read_text(encoding="utf-8")
        record = json.loads(text)
    except (OSError, ValueError, RecursionError):
        return None
    if not isinstance(record, dict) or record.get("program") != PROGRAM or not isinstance(record.get("files"), dict):
        return None
    return record


def write_record(folder: Path, kind: str, files: dict, pending: Iterable[str] = (), live: Iterable[str] = ()) -> None:
    """Writes the record atomically: a reader sees the old record or the new one, never half of one."""
    record = {"program": PROGRAM, "kind": kind, "files": files, "pending": sorted(pending), "live": sorted(live)}
    fd, scratch = tempfile.mkstemp(prefix=_MARKER_SCRATCH, dir=folder)
    try:
        os.chmod(scratch, 0o666 & ~current_umask())  # mkstemp makes it private; the outputs are not
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(scratch, folder / MARKER)
    except BaseException:
        try:
            os.unlink(scratch)
        except OSError:
            pass
        raise


def foreign_entry(folder: Path, shown_as: object, kind: str | None = None, live: Collection[str] = ()) -> str | None:
    """The reason ``folder`` is not ours to replace or write into, or None when it is.

    ``kind``: the kind of output the record must say (a run's folder is not a sweep's).
    ``live``: names taken as they are, record or not, because what they are is
    checked by other means before anything is written (the sweep journal).
    """
    try:
        entries = sorted(os.listdir(folder))
    except OSError as exc:
        return f"the output folder {shown_as} cannot be read: {exc.strerror or exc}"
    # A record being written when its process was killed, and the names vouched for otherwise.
    entries = [n for n in entries if not n.startswith(_MARKER_SCRATCH) and n not in live]
    if not entries:
        return None
    record = read_record(folder)
    if record is None:
        if MARKER in entries:
            return f"the output folder {shown_as} has a record of its files ({MARKER}) that this program cannot read"
        return f"the output folder {shown_as} holds files this program did not write ({shown(entries[0])})"
    if kind is not None and record.get("kind") != kind:
        return f"the output folder {shown_as} holds the output of another command ({shown(record.get('kind'))})"
    files = record["files"]
    by_name = set(record.get("pending") or ())
    for name in entries:
        if name == MARKER:
            continue
        path = folder / name
        if path.is_symlink() or not path.is_file():
            return f"the output folder {shown_as} holds files this program did not write ({shown(name)})"
        if name in by_name:
            continue
        expected = files.get(name)
        if not isinstance(expected, dict):
            return f"the output folder {shown_as} holds files this program did not write ({shown(name)})"
        try:
            same = path.stat().st_size == expected.get("size") and file_digest(path) == expected.get("sha256")
        except OSError:
            same = False
        if not same:
            return f"the output folder {shown_as} holds files changed since this program wrote them ({shown(name)})"
    return None


def check_ours(folder: Path, shown_as: object, kind: str | None = None, live: Collection[str] = ()) -> None:
    reason = foreign_entry(folder, shown_as, kind, live)
    if reason is not None:
        raise BacktestError(f"{reason}; nothing was changed: give an empty or new --out, or move that file away")


def folder_mode(existing: str | os.PathLike[str] | None) -> int:
    """The mode a replacing folder gets: that of the folder it replaces, else what the umask gives."""
    if existing is not None:
        try:
            return os.stat(existing).st_mode & 0o7777
        except OSError:
            pass
    return 0o777 & ~current_umask()


def current_umask() -> int:
    # Read, not set: setting the umask to look at it would race with threads creating files.
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# ---- folders written into in place (a sweep's) ----------------------------------


def check_claim(folder: Path, shown_as: object, kind: str, live: Collection[str] = ()) -> None:
    """Refuses, in one line and without writing anything, a folder claim() would not take."""
    if folder.is_symlink() or (folder.exists() and not folder.is_dir()):
        raise BacktestError(f"the output folder {shown_as} is a file or a link; give another --out")
    if folder.is_dir():
        check_ours(folder, shown_as, kind, live)


def claim(folder: Path, shown_as: object, kind: str, live: Collection[str] = ()) -> None:
    """Makes ``folder`` ours to write into, or refuses it in one line before anything is written.

    A new or empty folder gets a record of no files; an existing one must be ours already.
    """
    try:
        check_claim(folder, shown_as, kind, live)
        if folder.is_dir():
            record = read_record(folder)
            if record is not None and set(live) <= set(record.get("live") or ()):
                return
            files = record["files"] if record is not None else {}
        else:
            files = {}
        folder.mkdir(parents=True, exist_ok=True)
        write_record(folder, kind, files, live=live)
    except OSError as exc:
        raise BacktestError(f"cannot make the output folder {shown_as}: {exc.strerror or exc}") from None


class Rewriting:
    """with Rewriting(folder, kind, names, live): write the named files; the record follows them.

    While the files are written the record names them as pending, so that a
    run stopped half-way leaves a folder the next run still accepts; once they
    are written their sizes and hashes go in. Files of an earlier run that this
    one does not write again are removed, so that none is left stale.
    """

    def __init__(
        self,
        folder: Path,
        kind: str,
        names: Iterable[str],
        live: Iterable[str] = (),
        shown_as: object = None,
        kept: str = "",
    ) -> None:
        self.folder, self.kind, self.names, self.live = folder, kind, list(names), tuple(live)
        self.shown_as = folder if shown_as is None else shown_as
        self.kept = kept  # what the refusal adds about the work done so far
        self.known: dict[str, tuple[int, str]] = {}

    def vouch(self, name: str, size: int, sha256: str) -> None:
        """The file ``name`` was written as a copy of one of that size and digest: it is not hashed again."""
        self.known[name] = (size, sha256)

    def settle(self, names: Iterable[str]) -> None:
        """The named files are written and stay as they are: hashed now (while the caller waits for
        another file, say), not when the record is made."""
        settled = describe(self.folder, names, self.known)
        self.known.update((name, (entry["size"], entry["sha256"])) for name, entry in settled.items())

    def __enter__(self) -> "Rewriting":
        # The folder was claimed when the command began; a sweep runs for minutes or hours after
        # that, and the user may have edited an output meanwhile: checked again, as a single run's
        # folder is, right before anything in it is replaced.
        reason = foreign_entry(self.folder, self.shown_as, self.kind, self.live)
        if reason is not None:
            raise BacktestError(f"{reason}; nothing in it was changed{self.kept}: move that file away and run again")
        record = read_record(self.folder) or {"files": {}}
        self.before = dict(record["files"])
        kept = {n: v for n, v in self.before.items() if n not in self.names}
        write_record(self.folder, self.kind, kept, pending=self.names, live=self.live)
        return self

    def __exit__(self, exc_type: type[BaseException] | None, *rest: object) -> Literal[False]:
        if exc_type is None:
            written = [n for n in self.names if (self.folder / n).is_file()]
            for name in self.before:
                if name not in written and (self.folder / name).is_file():
                    (self.folder / name).unlink()
            write_record(self.folder, self.kind, describe(self.folder, written, self.known), live=self.live)
        return False
