"""What a sweep varies: --vary NAME=SPEC read into dimensions, and the trial key of a setting.

SPEC is ``A:B`` (the integers A to B inclusive), ``A:B:STEP`` (A, A+STEP, ...
up to B), or ``V1,V2,...`` (each value read as --set reads it: an integer, a
float or a text). One value alone is a list of one.
"""

import json
from dataclasses import dataclass

from ..errors import SettingError
from ..run.settings import parse_value, split_assignment, typed_value

# The grid swept when no --vary is given: quick on the embedded data.
DEFAULT_VARY = ("WQ1=3:6", "WQ2=8,12,16")
MAX_VALUES = 10_000_000  # of one varied parameter: the range is held as a tuple


@dataclass(frozen=True)
class Dimension:
    """One varied parameter: its name and its values in order.

    ``step`` is set for an integer range (A:B or A:B:STEP), so that a search
    that knows the values are ordered can use that.
    """

    name: str
    values: tuple
    step: int | None = None

    @property
    def is_range(self) -> bool:
        return self.step is not None

    def spec_text(self) -> str:
        """The values as a user would write them after --vary NAME=."""
        if self.is_range:
            return f"{self.values[0]}:{self.values[-1]}" + (f":{self.step}" if self.step != 1 else "")
        return ",".join(str(v) for v in self.values)

    def spec(self) -> str:
        """The --vary value text that gives these values back (for the journal's record of the options)."""
        if self.is_range:
            return f"{self.values[0]}:{self.values[-1]}:{self.step}"
        return ",".join(json.dumps(v) for v in self.values)


def _integer(text, what, option):
    try:
        return int(text.strip())
    except ValueError:
        raise SettingError(f"--vary {option!r}: {what} {text.strip()!r} is not a whole number") from None


def parse_vary(option: str) -> Dimension:
    """'NAME=SPEC' -> Dimension; a SettingError of one line for anything else."""
    name, spec = split_assignment(option, "--vary", "NAME=SPEC", "--vary WQ1=3:8 or --vary direction=buy,sell")
    if not spec.strip():
        raise SettingError(f"--vary {option!r}: no values after '='")
    if ":" in spec and "," not in spec:
        parts = spec.split(":")
        if len(parts) not in (2, 3):
            raise SettingError(f"--vary {option!r}: a range is A:B or A:B:STEP")
        low = _integer(parts[0], "start", option)
        high = _integer(parts[1], "end", option)
        step = _integer(parts[2], "step", option) if len(parts) == 3 else 1
        if step <= 0:
            raise SettingError(f"--vary {option!r}: the step must be 1 or more, got {step}")
        if high < low:
            raise SettingError(f"--vary {option!r}: the range {low}:{high} is empty (the end is below the start)")
        count = (high - low) // step + 1
        if count > MAX_VALUES:
            raise SettingError(f"--vary {option!r}: the range has {count:,} values; at most {MAX_VALUES:,} are taken")
        return Dimension(name, tuple(range(low, high + 1, step)), step)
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


def build_space(options, strategy_class, fixed: dict) -> list:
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


def typed_dimension(dim: Dimension, strategy_class) -> Dimension:
    """The dimension with each value read as the type its parameter is declared with, as --set reads it.

    Done before any trial runs: a value the parameter cannot take ("3-6" for an
    int) would otherwise fail every trial, one at a time.
    """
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


def grid_size(dims) -> int:
    n = 1
    for d in dims:
        n *= len(d.values)
    return n


def canonical(value) -> str:
    """Canonical JSON text: sorted keys, no spaces; equal settings give equal text."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def trial_key(setting: dict) -> str:
    """The key of a trial: the canonical JSON of its full setting (fixed and varied parameters)."""
    return canonical(setting)
