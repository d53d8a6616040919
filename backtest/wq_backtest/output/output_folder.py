"""Output that replaces a folder only once it is complete.

A run writes into a new folder beside --out; when everything is written the
old folder is moved aside, the new one renamed into its place, and the old
one removed. A run that fails or is interrupted before that leaves --out as
it was. A folder is only ever replaced if it is this program's output: it
holds the marker file, or nothing but files a run writes.
"""

import os
import shutil
import tempfile
from pathlib import Path

from ..errors import BacktestError

MARKER = ".wq-backtest-output"
# What runs before the marker existed wrote; such a folder may be replaced too.
KNOWN_FILES = {"trades.csv", "summary.json", "log.txt", "equity.png", "daily.csv", "report.html"}


def _ours(folder: Path) -> bool:
    names = {p.name for p in folder.iterdir()}
    return MARKER in names or names <= KNOWN_FILES


class StagedOutput:
    """with StagedOutput(out) as stage: write into stage.folder, then stage.commit()."""

    def __init__(self, out):
        self.out = Path(out)  # as the user wrote it, for messages
        self.target = Path(os.path.abspath(out))  # "." and "dir/" have a name and a parent here
        self.folder = None
        self.committed = False

    def __enter__(self):
        out, target = self.out, self.target
        try:
            here = Path.cwd()
            if target == here or target in here.parents:
                raise BacktestError(
                    f"the output folder {out} is or holds the current folder, which a run would "
                    "replace; give another --out"
                )
            if target.exists() and not target.is_dir():
                raise BacktestError(f"the output folder {out} is a file; give another --out")
            if target.is_dir() and not _ours(target):
                raise BacktestError(
                    f"the output folder {out} holds files this program did not write; "
                    "a run replaces the whole folder, so give an empty or new --out"
                )
            target.parent.mkdir(parents=True, exist_ok=True)
            self.folder = Path(tempfile.mkdtemp(prefix=f".{target.name}.new-", dir=target.parent))
            (self.folder / MARKER).write_text(
                "output of wq-backtest; the folder is replaced by the next run\n", encoding="utf-8"
            )
        except OSError as exc:
            raise BacktestError(f"cannot make the output folder {out}: {exc.strerror or exc}") from None
        return self

    def commit(self):
        """Puts the new folder in place of --out."""
        target = self.target
        old = None
        try:
            if target.exists():
                old = Path(tempfile.mkdtemp(prefix=f".{target.name}.old-", dir=target.parent))
                os.rename(target, old / "out")
            try:
                os.rename(self.folder, target)
            except OSError:
                if old is not None:
                    os.rename(old / "out", target)
                raise
        except OSError as exc:
            raise BacktestError(f"cannot put the output in place of {self.out}: {exc.strerror or exc}") from None
        finally:
            if old is not None:
                shutil.rmtree(old, ignore_errors=True)
        self.committed = True

    def keep_as(self, name) -> Path:
        """Moves the unfinished folder to ``name`` beside --out (replacing one there) instead of dropping it."""
        target = self.target.parent / name
        try:
            if target.is_dir() and _ours(target):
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

    def __exit__(self, *exc_info):
        if not self.committed and self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
        return False
