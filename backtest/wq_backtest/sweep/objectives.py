"""What a search aims at: its targets, the direction of each, and the constraints a best trial must keep.

Each figure's direction is the figures table's (results/figures.py):
maximised, minimised, or toward zero. A figure driven toward zero is given to
the samplers as its absolute value, to minimise; the drawdowns, never
positive, are searched exactly as when maximised.

A constraint is ``FIGURE OP NUMBER`` with OP one of >=, <=, >, <, ==, !=
(``total_trade_count>=20``). A trial that breaks one is kept in the journal
and the results, marked, and never chosen as best; the samplers are told how
far outside it is, so that they steer back inside.
"""

import math
import re
from collections.abc import Collection, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ..errors import SettingError
from ..results.figures import Aim, aim_of, score

if TYPE_CHECKING:
    from .trial_records import TrialOutcome, TrialRecord


def direction(figure: str) -> str:
    """ "maximize" or "minimize" (Optuna's words): how a sampler is told objective_value() of a figure."""
    return "maximize" if aim_of(figure) is Aim.MAX else "minimize"


def objective_value(figure: str, value: float | None) -> float | None:
    """What a sampler is told of a figure's value: the value, or its absolute value for a figure
    driven toward zero (None stays None)."""
    if value is None or aim_of(figure) is not Aim.ZERO:
        return value
    return abs(value)


def better(figure: str, a: float, b: float) -> bool:
    """Whether ``a`` is a better value of ``figure`` than ``b``."""
    return score(figure, a) > score(figure, b)


_OPS = {
    ">=": lambda v, b: v >= b,
    "<=": lambda v, b: v <= b,
    "==": lambda v, b: v == b,
    "!=": lambda v, b: v != b,
    ">": lambda v, b: v > b,
    "<": lambda v, b: v < b,
}
_FORM = re.compile(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*(>=|<=|==|!=|>|<)\s*(\S+)\s*$")


@dataclass(frozen=True)
class Constraint:
    figure: str
    op: str
    bound: float

    @property
    def text(self) -> str:
        return f"{self.figure}{self.op}{self.bound:g}"

    def violation(self, figures: Mapping[str, Any] | None) -> float:
        """0 when the figures keep the constraint; else how far outside it they are (1 for a missing figure)."""
        value = (figures or {}).get(self.figure)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
            return 1.0
        if _OPS[self.op](value, self.bound):
            return 0.0
        return max(abs(float(value) - self.bound), 1e-9)


def parse_constraint(text: str, figures: Collection[str] | None = None) -> Constraint:
    """'FIGURE OP NUMBER' -> Constraint; ``figures``: the names a constraint may use (None: any)."""
    match = _FORM.match(text)
    if match is None:
        raise SettingError(
            f"--constraint {text!r}: expected FIGURE OP NUMBER, OP one of >= <= > < == != (e.g. total_trade_count>=20)"
        )
    figure, op, number = match.groups()
    try:
        bound = float(number)
    except ValueError:
        raise SettingError(f"--constraint {text!r}: {number!r} is not a number") from None
    if not math.isfinite(bound):
        raise SettingError(f"--constraint {text!r}: the bound is not a finite number")
    if figures is not None and figure not in figures:
        raise SettingError(f"--constraint {text!r}: no such figure in summary.json (figures: {', '.join(figures)})")
    return Constraint(figure, op, bound)


def violation(row: "TrialRecord | TrialOutcome", constraints: Iterable[Constraint]) -> float:
    """How far a journal row is outside its constraints: 0 within all, above 0 otherwise (failed rows: 1 or more)."""
    if not constraints:
        return 0.0
    figures = row.figures if row.done else None
    return sum(c.violation(figures) for c in constraints)


def pareto_front(points: Sequence[Sequence[float]]) -> list[int]:
    """Indices of the points no other point dominates; ``points``: tuples to maximise in every place.

    One point dominates another when it is at least as good in every place and
    better in one. Equal points do not dominate each other: both are on the front.
    """
    front = []
    for i, p in enumerate(points):
        dominated = False
        for j, q in enumerate(points):
            if j != i and all(a >= b for a, b in zip(q, p)) and any(a > b for a, b in zip(q, p)):
                dominated = True
                break
        if not dominated:
            front.append(i)
    return front
