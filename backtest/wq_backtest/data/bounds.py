"""How much of any input is read: every stream has a size bound, so that no input reads until memory runs out.

A regular file's size is known before it is read; a device (/dev/zero,
/dev/urandom), a pipe or the content of a .gz file is not, so those are read
in blocks up to a limit, and a stream whose first block holds a NUL byte (no
text file does) is refused at once instead of being read to its end.
"""

import io
import os
import stat
from typing import BinaryIO

MAX_STREAM_BYTES = 1 << 30  # a device, a pipe, or the content of a .gz file
MAX_LINE_BYTES = 1 << 20  # one line of a CSV file
MAX_SETTING_BYTES = 1 << 20  # a --setting file
MAX_SETTING_DEPTH = 32  # nesting of JSON arrays and objects in a --setting file
MAX_NUMBER_DIGITS = 64  # digits of one number in a --setting file
_BLOCK = 1 << 16


class TooLarge(Exception):
    """An input beyond its bound; the message says which bound."""


class NulByte(TooLarge):
    """A stream that holds a NUL byte at its start: ``line`` is the line it is on (1 is the first)."""

    def __init__(self, message: str, line: int) -> None:
        super().__init__(message)
        self.line = line


def is_stream(path: "str | bytes | os.PathLike[str] | os.PathLike[bytes] | int") -> bool:
    """True for what is not a regular file: a character device, a pipe, a socket."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def read_limited(stream: io.BufferedIOBase | BinaryIO, limit: int, what: str, refuse_nul: bool = True) -> bytes:
    """Reads ``stream`` to its end, or raises TooLarge beyond ``limit`` bytes (or on a NUL byte at its start)."""
    blocks: list[bytes] = []
    total = 0
    while True:
        block = stream.read(_BLOCK if not blocks else 1 << 22)
        if not block:
            return b"".join(blocks)
        if refuse_nul and not blocks and b"\x00" in block:
            line = block.count(b"\n", 0, block.index(b"\x00")) + 1
            raise NulByte(f"{what} holds a NUL byte: this is not a text file", line)
        total += len(block)
        if total > limit:
            raise TooLarge(f"{what} goes on past {limit:,} bytes, the most that is read from it")
        blocks.append(block)


def json_depth_and_digits(text: str) -> tuple[int, int]:
    """(deepest nesting of [ and {, longest run of digits) of JSON text, outside its strings."""
    depth = deepest = digits = longest = 0
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
            continue
        if ch.isdigit():
            digits += 1
            if digits > longest:
                longest = digits
            continue
        digits = 0
        if ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            if depth > deepest:
                deepest = depth
        elif ch in "]}":
            depth -= 1
    return deepest, longest
