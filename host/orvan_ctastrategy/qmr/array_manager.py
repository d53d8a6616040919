"""Rolling window of the last ``size`` bars as numpy float64 arrays."""

from typing import TYPE_CHECKING, Any

import numpy as np

from .checks import positive_integer

if TYPE_CHECKING:
    from .records import BarData

# Row order inside the shared 2-D buffer.
_OPEN, _HIGH, _LOW, _CLOSE, _VOLUME, _TURNOVER, _OPEN_INTEREST = range(7)


def _window_size(size: Any) -> int:
    return positive_integer(size, "ArrayManager size must be an integer of 1 or more, got {!r}")


class ArrayManager:
    __slots__ = (
        "size",
        "count",
        "inited",
        "_data",
        "_open",
        "_high",
        "_low",
        "_close",
        "_volume",
        "_turnover",
        "_open_interest",
    )

    def __init__(self, size: int = 100) -> None:
        self.size = _window_size(size)
        self.count = 0
        self.inited = False
        # One buffer for all series: a new bar shifts every row with a single
        # slice copy. The per-series arrays are fixed row views of it, so the
        # properties hand out the same objects for the manager's lifetime.
        self._data = np.zeros((7, self.size), dtype=np.float64)
        rows = self._data
        self._open = rows[_OPEN]
        self._high = rows[_HIGH]
        self._low = rows[_LOW]
        self._close = rows[_CLOSE]
        self._volume = rows[_VOLUME]
        self._turnover = rows[_TURNOVER]
        self._open_interest = rows[_OPEN_INTEREST]

    def update_bar(self, bar: "BarData") -> None:
        self.count += 1
        if not self.inited and self.count >= self.size:
            self.inited = True
        data = self._data
        data[:, :-1] = data[:, 1:]
        data[:, -1] = (
            bar.open_price,
            bar.high_price,
            bar.low_price,
            bar.close_price,
            bar.volume,
            bar.turnover,
            bar.open_interest,
        )

    @property
    def open(self) -> np.ndarray:
        return self._open

    @property
    def high(self) -> np.ndarray:
        return self._high

    @property
    def low(self) -> np.ndarray:
        return self._low

    @property
    def close(self) -> np.ndarray:
        return self._close

    @property
    def volume(self) -> np.ndarray:
        return self._volume

    @property
    def turnover(self) -> np.ndarray:
        return self._turnover

    @property
    def open_interest(self) -> np.ndarray:
        return self._open_interest


from . import _accelerator  # noqa: E402  (after the reference it stands in for)

ArrayManager = _accelerator.array_manager(ArrayManager)  # type: ignore[misc]  # the compiled twin, if any
