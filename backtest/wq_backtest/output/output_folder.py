"""Output that replaces a folder only once it is complete, and only a folder this program made.

A run writes into a new folder beside --out (".OUT.new-PID-..."); when
everything is written, the record of what it wrote (ownership.MARKER) goes in
last and the new folder takes the place of the old one in one atomic
exchange of the two names where the system offers it (Linux renameat2), so
that at every instant --out is either the whole old output or the whole new
one; the old one, now under the staging name, is then removed. Elsewhere the
two renames run with the terminal's signals held back, and a run killed
between them leaves the old output under ".OUT.old-PID-..." for the next
run to put back. A run that fails or is interrupted before the exchange
leaves --out as it was.

A staging folder is known as a dead run's by what the run wrote into it, never
by its name alone (a folder of the user's may be named alike): a stage file
(STAGE) naming the folder by its name, device and inode, there from the first
moment until the folder is sealed, and after that the record, which then
accounts for every file in it.

The existing folder is replaced only when ownership.check_ours accepts it:
every file in it is one this program wrote and recorded, unchanged.
"""

import ctypes
import ctypes.util
import errno
import json
import os
import shutil
import signal
import tempfile
import threading
from pathlib import Path
from typing import Any, Literal

from ..errors import BacktestError
from . import ownership
from .ownership import MARKER

KIND = "run"
_HELD_SIGNALS = {getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT") if hasattr(signal, n)}
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _libc_renameat2() -> Any:
    if not hasattr(os, "sched_getaffinity"):  # Linux only
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        function = libc.renameat2
    except (OSError, AttributeError):
        return None
    function.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
    function.restype = ctypes.c_int
    return function


_renameat2 = _libc_renameat2()


def exchange(a: str | os.PathLike[str], b: str | os.PathLike[str]) -> bool:
    """Swaps the names of two existing paths atomically; False where the system cannot."""
    if _renameat2 is None:
        return False
    if _renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), str(b))


class _SignalsHeld:
    """Holds back the signals a user sends to stop a program until the block is done.

    Masking alone is not enough: a signal sent to the process goes to any
    thread that does not block it (numpy's and pyarrow's threads among them),
    and a default action ends the whole process. So each signal gets a handler
    that only notes it, and once the block is done the old handlers are put
    back and the noted signals sent again, to be handled as they would have
    been.
    """

    def __enter__(self) -> "_SignalsHeld":
        self.noted: list[int] = []
        self.previous: dict[int, Any] = {}
        if threading.current_thread() is threading.main_thread():
            for number in _HELD_SIGNALS:
                self.previous[number] = signal.signal(number, lambda signum, frame: self.noted.append(signum))
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        for number, handler in self.previous.items():
            signal.signal(number, handler)
        for number in dict.fromkeys(self.noted):
            os.kill(os.getpid(), number)
        return False


def _staging_prefix(target: Path, what: str) -> str:
    return f".{target.name}.{what}-"


STAGE = ".wq-backtest-stage"


def make_stage(parent: Path, prefix: str) -> Path:
    """A new staging folder in ``parent`` named ``prefix`` + pid + '-...', with its stage file."""
    folder = Path(tempfile.mkdtemp(prefix=ownership.scratch_name(prefix), dir=parent))
    identity = os.stat(folder)
    stamp = {"program": ownership.PROGRAM, "folder": folder.name, "device": identity.st_dev, "inode": identity.st_ino}
    with open(folder / STAGE, "w", encoding="utf-8") as f:
        json.dump(stamp, f)
    return folder


def _staged_by_us(folder: Path) -> bool:
    """True when ``folder`` holds the stage file that make_stage wrote into this very folder.

    A copy of it elsewhere, or a file of that name the user made, does not match: the name, device
    and inode are those of the folder the stage file was written in."""
    try:
        with open(folder / STAGE, encoding="utf-8") as f:
            stamp = json.loads(f.read(4096))
        identity = os.stat(folder)
    except (OSError, ValueError, RecursionError):
        return False
    return isinstance(stamp, dict) and stamp == {
        "program": ownership.PROGRAM,
        "folder": folder.name,
        "device": identity.st_dev,
        "inode": identity.st_ino,
    }


def _left_by_us(folder: Path) -> bool:
    """A dead run's staging folder: stamped by make_stage, or sealed with a record that accounts for every file."""
    if _staged_by_us(folder):
        return True
    return ownership.read_record(folder) is not None and ownership.foreign_entry(folder, folder) is None


def recover_leftovers(target: Path) -> None:
    """Puts back an old output a killed run left between its two renames; drops dead runs' staging folders."""
    parent = target.parent
    old_prefix = _staging_prefix(target, "old")
    if not os.path.lexists(target):
        for old in sorted(parent.glob(old_prefix + "*")) if parent.is_dir() else ():
            saved = old / "out"
            if (
                saved.is_dir()
                and not ownership.alive(_pid_of(old.name, old_prefix))
                and _staged_by_us(old)
                and (ownership.read_record(saved) is not None or not os.listdir(saved))  # an empty --out too
            ):
                try:
                    os.rename(saved, target)
                except OSError:
                    continue
                break
    ownership.remove_dead_scratch(parent, _staging_prefix(target, "new"), proof=_left_by_us)
    ownership.remove_dead_scratch(parent, old_prefix, proof=_staged_by_us)


def _pid_of(name: str, prefix: str) -> int:
    try:
        return int(name[len(prefix) :].split("-", 1)[0])
    except ValueError:
        return os.getpid()  # not one of ours: treated as alive, left alone


class StagedOutput:
    """with StagedOutput(out) as stage: write into stage.folder, then stage.commit()."""

    def __init__(self, out: str | os.PathLike[str]) -> None:
        self.out = Path(out)  # as the user wrote it, for messages
        self.target = Path(os.path.abspath(out))  # "." and "dir/" have a name and a parent here
        # Set by __enter__; Any so that the methods used inside the block need no None checks.
        self.folder: Any = None
        self.committed = False
        self._drop = False  # after the exchange self.folder holds the old output, to be removed

    def __enter__(self) -> "StagedOutput":
        out, target = self.out, self.target
        try:
            here = Path.cwd()
            if target == here or target in here.parents:
                raise BacktestError(
                    f"the output folder {out} is or holds the current folder, which a run would "
                    "replace; give another --out"
                )
            if target.parent.is_dir():
                recover_leftovers(target)
            if target.is_symlink() or (target.exists() and not target.is_dir()):
                raise BacktestError(f"the output folder {out} is a file or a link; give another --out")
            if target.is_dir():
                ownership.check_ours(target, out, KIND)
            target.parent.mkdir(parents=True, exist_ok=True)
            self.folder = make_stage(target.parent, _staging_prefix(target, "new"))
            ownership.write_record(self.folder, KIND, {})
            os.chmod(self.folder, ownership.folder_mode(target if target.is_dir() else None))
        except OSError as exc:
            raise BacktestError(f"cannot make the output folder {out}: {exc.strerror or exc}") from None
        return self

    def _seal(self, folder: Path) -> None:
        names = [n for n in os.listdir(folder) if n not in (MARKER, STAGE)]
        ownership.write_record(folder, KIND, ownership.describe(folder, names))
        # From here the record vouches for every file: the stage file goes, and is not part of the output.
        try:
            os.unlink(folder / STAGE)
        except FileNotFoundError:
            pass

    def commit(self) -> None:
        """Puts the new folder in place of --out."""
        target = self.target
        try:
            self._seal(self.folder)
            if target.is_dir():
                # The folder is checked again: the user may have put a file in it during the run.
                ownership.check_ours(target, self.out, KIND)
                with _SignalsHeld():
                    if exchange(self.folder, target):
                        self.committed = self._drop = True  # the old output is now under the staging name
                    else:
                        self._two_renames()
                shutil.rmtree(self.folder, ignore_errors=True)
                self._drop = False
            else:
                os.rename(self.folder, target)
                self.committed = True
        except OSError as exc:
            raise BacktestError(f"cannot put the output in place of {self.out}: {exc.strerror or exc}") from None

    def _two_renames(self) -> None:
        target = self.target
        old = make_stage(target.parent, _staging_prefix(target, "old"))
        os.rename(target, old / "out")
        try:
            os.rename(self.folder, target)
        except BaseException:
            os.rename(old / "out", target)
            shutil.rmtree(old, ignore_errors=True)
            raise
        self.committed = self._drop = True
        self.folder = old

    def keep_as(self, name: str) -> Path:
        """Moves the unfinished folder to ``name`` beside --out (replacing one there) instead of dropping it."""
        target = self.target.parent / name
        try:
            self._seal(self.folder)
            if target.is_dir() and ownership.foreign_entry(target, name, KIND) is None:
                shutil.rmtree(target)
            os.rename(self.folder, target)
        except OSError:  # something else is there: the folder stays under its temporary name
            self.committed = True
            return self.folder
        self.committed = True
        written = os.path.normpath(self.out)
        if os.path.basename(written) in ("", ".", ".."):
            return target  # "." or "..": a relative name would not point beside it
        return Path(os.path.dirname(written)) / name

    def __exit__(self, *exc_info: object) -> Literal[False]:
        if (self._drop or not self.committed) and self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
        return False
