"""Helpers of the tests that guard the user's files: a digest of a whole folder tree."""

import hashlib
import os
from pathlib import Path


def tree_hash(folder):
    """Digest of every name, mode and byte under ``folder`` (the folder's own mode included)."""
    digest = hashlib.sha256(oct(os.stat(folder).st_mode).encode())
    for path in sorted(Path(folder).rglob("*")):
        digest.update(str(path.relative_to(folder)).encode() + oct(path.lstat().st_mode).encode())
        if path.is_file():
            digest.update(path.read_bytes())
    return digest.hexdigest()
