"""What a sweep varies: --vary NAME=SPEC read into dimensions, and the trial key of a setting.

SPEC is ``A:B`` (the integers A to B inclusive), ``A:B:STEP`` (A, A+STEP, ...
up to B; with a float among the three the values are floats), ``A~B`` (every
float from A to B: a continuous range, for the samplers that draw values
rather than walk a grid), or ``V1,V2,...`` (each value read as --set reads
it: an integer, a float or a text). One value alone is a list of one.
"""

import json
import math
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

from ..errors import SettingError
from ..run.settings import parse_value, split_assignment, typed_value

# The grid swept when no --vary is given: quick on the embedded data.
DEFAULT_VARY = ("WQ1=3:6", "WQ2=8,12,16")
MAX_VALUES = 10_000_000  # of one varied parameter: the range is held as a tuple


@dataclass(frozen=True)
class Dimension:
    """One varied parameter: its name and its values in order.

    ``step`` is set for a range (A:B or A:B:STEP, of integers or of floats),
    so that a search that knows the values are ordered can use that.
    ``continuous``: a range A~B of every float in it; ``values`` is then
    (A, B), and a grid cannot walk it.
    """

    name: str
    values: tuple
    step: int | float | None = None
    continuous: bool = False

    @property
    def is_range(self) -> bool:
        return self.step is not None

    @property
    def size(self) -> float:
        """How many values the dimension has (infinity for a continuous range)."""
        return math.inf if self.continuous else len(self.values)

    def snap(self, value: Any) -> Any:
        """The dimension's own value nearest to ``value`` (a sampler's float with rounding noise)."""
        if self.continuous:
            return min(max(float(value), self.values[0]), self.values[1])
        if self.is_range:
            return min(self.values, key=lambda v: abs(v - value))
        return value

    def spec_text(self) -> str:
        """The values as a user would write them after --vary NAME=."""
        if self.continuous:
            return f"{self.values[0]}~{self.values[1]}"
        if self.is_range:
            return f"{self.values[0]}:{self.values[-1]}" + (f":{self.step}" if self.step != 1 else "")
        return ",".join(str(v) for v in self.values)

    def spec(self) -> str:
        """The --vary value text that gives these values back (for the journal's record of the options)."""
        if self.continuous:
            return self.spec_text()
        if self.is_range:
            return f"{self.values[0]}:{self.values[-1]}:{self.step}"
        return ",".join(json.dumps(v) for v in self.values)


def _number(text: str, what: str, option: str) -> int | float:
    """An integer when the text is one, else a finite float; SettingError for anything else."""
    text = text.strip()
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise SettingError(f"--vary {option!r}: {what} {text!r} is not a whole number nor a decimal") from None
    if not math.isfinite(value):
        raise SettingError(f"--vary {option!r}: {what} {text!r} is not a finite number")
    return value


def _float_steps(low: float, high: float, step: float) -> tuple[float, ...]:
    """low, low+step, ... up to high, each computed from low (no drift) and rounded off its noise."""
    count = math.floor((high - low) / step + 1e-9) + 1
    digits = max(0, 12 - int(math.floor(math.log10(max(abs(low), abs(high), step)))))
    return tuple(round(low + i * step, digits) for i in range(count))


def parse_vary(option: str) -> Dimension:
    """'NAME=SPEC' -> Dimension; a SettingError of one line for anything else."""
    name, spec = split_assignment(option, "--vary", "NAME=SPEC", "--vary WQ1=3:8 or --vary direction=buy,sell")
    if not spec.strip():
        raise SettingError(f"--vary {option!r}: no values after '='")
    if "~" in spec and "," not in spec and ":" not in spec:
        parts = spec.split("~")
        if len(parts) != 2:
            raise SettingError(f"--vary {option!r}: a continuous range is A~B")
        low = float(_number(parts[0], "start", option))
        high = float(_number(parts[1], "end", option))
        if not high > low:
            raise SettingError(f"--vary {option!r}: the range {low}~{high} is empty (the end is not above the start)")
        return Dimension(name, (low, high), continuous=True)
    if ":" in spec and "," not in spec:
        parts = spec.split(":")
        if len(parts) not in (2, 3):
            raise SettingError(f"--vary {option!r}: a range is A:B or A:B:STEP")
        numbers = [_number(part, what, option) for part, what in zip(parts, ("start", "end", "step"))]
        if all(isinstance(n, int) for n in numbers):
            low, high = numbers[0], numbers[1]
            step = numbers[2] if len(parts) == 3 else 1
            if step <= 0:
                raise SettingError(f"--vary {option!r}: the step must be 1 or more, got {step}")
            if high < low:
                raise SettingError(f"--vary {option!r}: the range {low}:{high} is empty (the end is below the start)")
            count = (high - low) // step + 1
            if count > MAX_VALUES:
                raise SettingError(
                    f"--vary {option!r}: the range has {count:,} values; at most {MAX_VALUES:,} are taken"
                )
            return Dimension(name, tuple(range(low, high + 1, step)), step)  # type: ignore[arg-type]  # all ints (checked above)
        if len(parts) == 2:
            raise SettingError(
                f"--vary {option!r}: a range of floats needs its step (A:B:STEP), or is continuous (A~B)"
            )
        low, high, step = (float(n) for n in numbers)
        if step <= 0:
            raise SettingError(f"--vary {option!r}: the step must be above 0, got {step}")
        if high < low:
            raise SettingError(f"--vary {option!r}: the range {low}:{high} is empty (the end is below the start)")
        count = math.floor((high - low) / step + 1e-9) + 1
        if count > MAX_VALUES:
            raise SettingError(f"--vary {option!r}: the range has {count:,} values; at most {MAX_VALUES:,} are taken")
        return Dimension(name, _float_steps(low, high, step), step)
    items = spec.split(",")
    if any(not item.strip() for item in items):
        raise SettingError(f"--vary {option!r}: an empty value in the list")
    values = tuple(parse_value(item.strip()) for item in items)
    seen = set()
    for value in values:
        key = canonical(value)
        if key in seen:
            raise SettingError(f"--vary {option!r}: the value {value!r} is listed twice")
        seen.add(key)
    return Dimension(name, values)


def build_space(options: Sequence[str] | None, strategy_class: type, fixed: dict) -> list[Dimension]:
    """The dimensions of the --vary options, checked against the strategy's parameters and the fixed setting."""
    dims = [parse_vary(text) for text in (options or DEFAULT_VARY)]
    known = list(getattr(strategy_class, "parameters", []))
    names = [d.name for d in dims]
    for d in dims:
        if d.name not in known:
            raise SettingError(
                f"--vary {d.name}: {strategy_class.__name__} has no parameter {d.name!r} "
                f"(its parameters: {', '.join(known) or 'none'})"
            )
        if names.count(d.name) > 1:
            raise SettingError(f"--vary {d.name}: the parameter is varied twice")
        if d.name in fixed:
            raise SettingError(f"--vary {d.name}: the parameter is also fixed by --set or --setting")
    return [typed_dimension(d, strategy_class) for d in dims]


def typed_dimension(dim: Dimension, strategy_class: type) -> Dimension:
    """The dimension with each value read as the type its parameter is declared with, as --set reads it.

    Done before any trial runs: a value the parameter cannot take ("3-6" for an
    int) would otherwise fail every trial, one at a time.
    """
    if dim.continuous:
        ends = [typed_value(strategy_class, dim.name, json.dumps(v), from_text=True) for v in dim.values]
        if any(not isinstance(v, float) for v in ends):
            raise SettingError(
                f"--vary {dim.name}={dim.spec_text()}: a continuous range needs a float parameter "
                f"(for an int one use A:B or A:B:STEP)"
            )
        return dim
    values = []
    for value in dim.values:
        text = value if isinstance(value, str) else json.dumps(value)
        try:
            values.append(typed_value(strategy_class, dim.name, text, from_text=True))
        except SettingError as exc:
            hint = " (a range is A:B or A:B:STEP, a list V1,V2,...)" if isinstance(value, str) else ""
            raise SettingError(f"--vary {dim.name}={dim.spec_text()}: {exc}{hint}") from None
    seen = set()
    for value in values:
        key = canonical(value)
        if key in seen:
            raise SettingError(f"--vary {dim.name}={dim.spec_text()}: the value {value!r} is listed twice")
        seen.add(key)
    return Dimension(dim.name, tuple(values), dim.step)


def grid_size(dims: Iterable[Dimension]) -> float:
    """How many settings the dimensions span: an int, or infinity when one of them is continuous."""
    n: float = 1
    for d in dims:
        n *= d.size
    return n


def canonical(value: object) -> str:
    """Canonical JSON text: sorted keys, no spaces; equal settings give equal text.

    A lone surrogate (a file name's byte that is not UTF-8, as Python decodes it) is written as its JSON
    escape, which reads back as the same text: SQLite and the files take UTF-8 only.
    """
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return _SURROGATE.sub(lambda m: f"\\u{ord(m.group()):04x}", text)


_SURROGATE = re.compile("[\ud800-\udfff]")


def trial_key(setting: dict) -> str:
    """The key of a trial: the canonical JSON of its full setting (fixed and varied parameters)."""
    return canonical(setting)
