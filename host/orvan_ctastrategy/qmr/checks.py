"""Argument checks shared by the window and the formulas."""

import operator
from typing import Any


def positive_integer(value: Any, message: str) -> int:
    """value as an int of 1 or more; otherwise ValueError(message), with {!r} filled by value.
    Booleans are refused although they are ints: a window of True bars is a mistake."""
    if not isinstance(value, bool):
        try:
            n = operator.index(value)
        except TypeError:
            n = 0
        if n >= 1:
            return n
    raise ValueError(message.format(value))
