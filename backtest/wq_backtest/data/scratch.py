"""Scratch folders named after the process that made them, so that the next run can remove a dead one's.

A scratch folder's name is PREFIX + pid + "-" + something unique. A process
killed before it could clean up leaves its folder behind; whoever next works
in that place removes the folders whose process no longer exists.
"""

import os
import re
import shutil
from collections.abc import Callable
from pathlib import Path


def scratch_name(prefix: str) -> str:
    """The start of a scratch folder's name: ``prefix``, this process's pid, a dash."""
    return f"{prefix}{os.getpid()}-"


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # someone else's live process
        return True
    except OSError:
        return True
    return True


def remove_dead_scratch(parent: Path, prefix: str, proof: str | Callable[[Path], bool] | None = None) -> list[Path]:
    """Removes the folders ``prefix`` + PID + '-...' in ``parent`` whose process is gone; returns them.

    ``proof``: a file name that such a folder holds from the moment it was
    made, or a test of the folder that tells it was one of ours; a folder
    that fails it is left alone unless it is empty.
    """
    removed: list[Path] = []
    pattern = re.compile(re.escape(prefix) + r"(\d+)-")
    try:
        names = os.listdir(parent)
    except OSError:
        return removed
    for name in names:
        match = pattern.match(name)
        if match is None or alive(int(match.group(1))):
            continue
        path = parent / name
        if path.is_symlink() or not path.is_dir():
            continue
        try:
            inside = os.listdir(path)
        except OSError:
            continue
        if inside and proof is not None and not (proof(path) if callable(proof) else proof in inside):
            continue
        if not inside:  # an empty folder has nothing to lose: removed only if it still is empty
            try:
                path.rmdir()
            except OSError:
                continue
            removed.append(path)
            continue
        shutil.rmtree(path, ignore_errors=True)
        removed.append(path)
    return removed
