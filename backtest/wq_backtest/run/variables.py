"""What the strategy shows of its state, read each time it asks the engine to refresh its display.

A strategy names its shown state in the class list ``variables`` and calls
put_event after each bar it handles (and after fills, at start and stop). At
each such call the run reads, through the instance's public attributes, the
declared variables and every public attribute that holds a one-dimensional
float array (the indicator series a strategy keeps, such as its moving
averages), so that the report draws the values the strategy computed, not a
recomputation of them. An array is kept as its last value: the figure for the
bar just handled.

The recording happens inside put_strategy_event, once per bar rather than per
tick: the set of names is worked out again only when the instance gains or
loses an attribute, and each call keeps references, converted after the run.
"""

import math
from collections.abc import Callable, Sequence
from datetime import datetime, timedelta
from operator import attrgetter
from typing import Any

import numpy as np


def _is_series(value: object) -> bool:
    return isinstance(value, np.ndarray) and value.ndim == 1 and value.dtype.kind == "f"


class VariableRecorder:
    """Collects (event source, names, values) rows; ``moment`` turns an event source into a time."""

    def __init__(self, moment: Callable[[Any], Any]) -> None:
        self.moment = moment
        self.rows: list[tuple] = []
        self._size = -1
        self._names: tuple[str, ...] = ()
        self._get: Callable[[object], tuple] | None = None

    def _rescan(self, strategy: object, state: dict[str, Any]) -> None:
        declared = [n for n in getattr(type(strategy), "variables", None) or () if isinstance(n, str)]
        series = [
            name
            for name, value in state.items()
            if isinstance(name, str) and not name.startswith("_") and name not in declared and _is_series(value)
        ]
        names = tuple(n for n in declared if hasattr(strategy, n)) + tuple(series)
        self._names = names
        self._get = attrgetter(*names) if len(names) > 1 else (lambda s, n=names: (getattr(s, n[0]),) if n else ())
        self._size = len(state)

    def record(self, source: object, strategy: object) -> None:
        state = getattr(strategy, "__dict__", None)
        if state is None:
            return
        if len(state) != self._size:
            self._rescan(strategy, state)
        if self._names and self._get is not None:
            self.rows.append((source, self._names, self._get(strategy)))

    def series(self) -> "StrategyVariables":
        """The recorded state, converted when first read (see StrategyVariables); the rows go with it."""
        rows, self.rows = self.rows, []
        return StrategyVariables.later(self.moment, rows)


def _scalar(value: Any) -> float | str:
    """A number for a number (or an array's last value), text for anything else."""
    if _is_series(value):
        return float(value[-1]) if len(value) else math.nan
    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, str):
        return value
    return repr(value)


class StrategyVariables:
    """The recorded state: event times and, for each name in the order first seen, one value per time
    (float64 array for numbers, NaN where the name was not yet there; list of text otherwise).

    Made from the recorder's rows when first read: only a run's report and variables.csv read it,
    and a sweep's trial, whose page is written only if it ranks among the best, would otherwise
    spend about a sixth of its backtest converting what nobody reads. The rows hold the objects the
    strategy showed, as they did until the end of the run before (nothing runs the strategy after
    its run); a pickled copy is converted first."""

    __slots__ = ("_times", "_columns", "_pending")

    def __init__(self, times: np.ndarray, columns: dict) -> None:
        self._times = times
        self._columns = columns
        self._pending: tuple[Callable[[Any], Any], Sequence[tuple]] | None = None

    @classmethod
    def later(cls, moment: Callable[[Any], Any], rows: Sequence[tuple]) -> "StrategyVariables":
        """The state of ``rows`` (event source, names, values), ``moment`` turning a source into a
        time, converted on first read."""
        made = cls(EMPTY_TIMES, {})
        made._pending = (moment, rows)
        return made

    def _converted(self) -> None:
        if self._pending is not None:
            moment, rows = self._pending
            done = StrategyVariables.from_rows(rows, moment)
            self._times, self._columns, self._pending = done._times, done._columns, None

    @property
    def times(self) -> np.ndarray:
        self._converted()
        return self._times

    @property
    def columns(self) -> dict:
        self._converted()
        return self._columns

    def __len__(self) -> int:
        return len(self._pending[1]) if self._pending is not None else len(self._times)

    def __reduce__(self) -> tuple:
        return (StrategyVariables, (self.times, self.columns))

    def __repr__(self) -> str:
        return f"StrategyVariables({len(self)} events, {list(self.columns)})"

    @property
    def numeric(self) -> dict:
        """name -> float64 array of the names that hold numbers."""
        return {k: v for k, v in self.columns.items() if isinstance(v, np.ndarray)}

    @classmethod
    def from_rows(
        cls, rows: Sequence[tuple[Any, Sequence[str], Sequence[object]]], moment: Callable[[Any], Any] | None = None
    ) -> "StrategyVariables":
        """The state of ``rows`` (time, names, values); with ``moment``, each row's first item is an event
        source that ``moment`` turns into its time."""
        # The recorder hands the same names to row after row, until the strategy's attributes change:
        # each run of rows with the same names is gathered a name at a time, not a value at a time.
        order: list[str] = []
        raw: dict[str, list] = {}
        start = 0
        while start < len(rows):
            names = rows[start][1]
            end = start + 1
            while end < len(rows) and (rows[end][1] is names or rows[end][1] == names):
                end += 1
            for j, name in enumerate(names):
                if name not in raw:
                    order.append(name)
                    raw[name] = [_MISSING] * len(rows)
                raw[name][start:end] = [values[j] for _, _, values in rows[start:end]]
            start = end
        sources = [t for t, _, _ in rows]
        return cls(
            _times(sources if moment is None else list(map(moment, sources))), {n: _column(raw[n]) for n in order}
        )


class _Missing:
    """Where a name was not among a row's names (None is a value a strategy may show)."""


_MISSING = _Missing()
# Types whose values _scalar() takes as they are, a whole column at once.
_PLAIN_FLOATS = {float, np.float64}
_NUMBERS = (int, float, np.integer, np.floating, np.ndarray)  # what _scalar() may make a number of


def _column(values: list) -> "np.ndarray | list":
    """One name's values, _MISSING where a row lacked it: float64 (NaN where missing) when every value
    present is a number or a float series (its last value), else text ("" where missing). A column
    of floats or of float series is converted without a call per value."""
    kinds = set(map(type, values))
    missing = _Missing in kinds
    kinds.discard(_Missing)
    if kinds and kinds <= _PLAIN_FLOATS:
        return np.array([math.nan if v is _MISSING else v for v in values] if missing else values, dtype=np.float64)
    if kinds == {np.ndarray} and all(v is _MISSING or _is_series(v) for v in values):
        return np.array([math.nan if v is _MISSING or not len(v) else v[-1] for v in values], dtype=np.float64)
    if not any(issubclass(k, _NUMBERS) for k in kinds):  # text, and what shows as its repr
        return ["" if v is _MISSING else (v if isinstance(v, str) else repr(v)) for v in values]
    scalars = [None if v is _MISSING else _scalar(v) for v in values]
    present = [v for v in scalars if v is not None]
    if present and all(isinstance(v, float) for v in present):
        return np.array([math.nan if v is None else v for v in scalars], dtype=np.float64)
    return ["" if v is None else (repr(v) if isinstance(v, float) else v) for v in scalars]


_EPOCH, _MICROSECOND = datetime(1970, 1, 1), timedelta(microseconds=1)
_NAT = np.iinfo(np.int64).min


def _times(moments: list) -> np.ndarray:
    """The event times as datetime64[us] (NaT for None); naive datetimes counted in microseconds
    directly, several times faster than numpy's conversion of each."""
    if all(type(t) is datetime and t.tzinfo is None or t is None for t in moments):
        counted = [_NAT if t is None else (t - _EPOCH) // _MICROSECOND for t in moments]
        return np.array(counted, dtype=np.int64).view("M8[us]")
    return np.array([np.datetime64(t, "us") for t in moments], dtype="M8[us]")


EMPTY_TIMES = np.empty(0, dtype="M8[us]")
EMPTY = StrategyVariables(EMPTY_TIMES, {})
