"""Which kind of trade each fill was, for marking it on a price chart.

A fill that makes the position larger (in absolute size) is an entry, one that
makes it smaller is an exit; long or short is the side of the position it
enters or leaves. This backtester rejects a close beyond the position held, so
a fill never turns a position round.
"""

from collections.abc import Iterable
from typing import TYPE_CHECKING

from orvan_ctastrategy.qmr import Direction

if TYPE_CHECKING:
    from ..run.ledger import Fill

LONG_ENTRY = "buy: long entry"
LONG_EXIT = "sell: long exit"
SHORT_ENTRY = "sell: short entry"
SHORT_EXIT = "buy: short exit"
KINDS = (LONG_ENTRY, LONG_EXIT, SHORT_ENTRY, SHORT_EXIT)


def fill_kinds(fills: "Iterable[Fill]") -> list[str]:
    """One of KINDS for each fill, in order."""
    kinds = []
    for fill in fills:
        buy = fill.direction is Direction.LONG
        # The position before this fill, from the fill itself: runs stitched one after another each
        # start flat, so the previous fill's position may be another run's.
        before = fill.pos - fill.signed_volume
        if abs(fill.pos) > abs(before):
            kinds.append(LONG_ENTRY if buy else SHORT_ENTRY)
        else:
            kinds.append(SHORT_EXIT if buy else LONG_EXIT)
    return kinds


def is_buy(kind: str) -> bool:
    return kind in (LONG_ENTRY, SHORT_EXIT)


def is_entry(kind: str) -> bool:
    return kind in (LONG_ENTRY, SHORT_ENTRY)
