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

from .errors import BacktestError

MARKER = ".wq-backtest-output"
# What runs before the marker existed wrote; such a folder may be replaced too.
KNOWN_FILES = {"trades.csv", "summary.json", "log.txt", "equity.png", "daily.csv", "report.html"}


def _ours(folder: Path) -> bool:
    names = {p.name for p in folder.iterdir()}
    return MARKER in names or names <= KNOWN_FILES


class StagedOutput:
    """with StagedOutput(out) as stage: write into stage.folder, then stage.commit()."""

    def __init__(self, out):
        self.out = Path(out)
        self.folder = None
        self.committed = False

    def __enter__(self):
        out = self.out
        try:
            if out.exists() and not out.is_dir():
                raise BacktestError(f"the output folder {out} is a file; give another --out")
            if out.is_dir() and not _ours(out):
                raise BacktestError(f"the output folder {out} holds files this program did not write; "
                                    "a run replaces the whole folder, so give an empty or new --out")
            out.absolute().parent.mkdir(parents=True, exist_ok=True)
            self.folder = Path(tempfile.mkdtemp(prefix=f".{out.name}.new-", dir=out.absolute().parent))
            (self.folder / MARKER).write_text("output of wq-backtest; the folder is replaced by the next run\n",
                                              encoding="utf-8")
        except OSError as exc:
            raise BacktestError(f"cannot make the output folder {out}: {exc.strerror or exc}") from None
        return self

    def commit(self):
        """Puts the new folder in place of --out."""
        out = self.out
        old = None
        try:
            if out.exists():
                old = Path(tempfile.mkdtemp(prefix=f".{out.name}.old-", dir=out.absolute().parent))
                os.rename(out, old / "out")
            try:
                os.rename(self.folder, out)
            except OSError:
                if old is not None:
                    os.rename(old / "out", out)
                raise
        except OSError as exc:
            raise BacktestError(f"cannot put the output in place of {out}: {exc.strerror or exc}") from None
        finally:
            if old is not None:
                shutil.rmtree(old, ignore_errors=True)
        self.committed = True

    def keep_as(self, name) -> Path:
        """Moves the unfinished folder to ``name`` beside --out (replacing one there) instead of dropping it."""
        target = self.out.absolute().parent / name
        try:
            if target.is_dir() and _ours(target):
                shutil.rmtree(target)
            os.rename(self.folder, target)
        except OSError:  # something else is there: the folder stays under its temporary name
            self.committed = True
            return self.folder
        self.committed = True
        return self.out.parent / name

    def __exit__(self, *exc_info):
        if not self.committed and self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
        return False
