"""Indicator formulas on numpy series.

Every function accepts any sequence (list, tuple, numpy array) and works on a
float64 copy. Series are oldest first; element i of a result belongs to bar i.
Windowed values need N bars: the first N-1 elements of an N-bar window (MA,
STD, HHV, LLV and what is built on them) are NaN.
"""

from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from numpy.typing import ArrayLike

from .checks import positive_integer


def _series(S: ArrayLike, what: str = "S") -> np.ndarray:
    a = np.asarray(S, dtype=np.float64)
    if a.ndim == 0:
        return a.reshape(1)
    if a.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, got shape {a.shape}")
    return a


def _period(N: Any, what: str = "N") -> int:
    return positive_integer(N, what + " must be a positive integer, got {!r}")


def RD(N: Any, D: int = 3) -> Any:
    """Round to D decimals (NaN stays NaN)."""
    return np.round(N, D)


def EMA(S: ArrayLike, N: int) -> np.ndarray:
    """Exponential moving average, alpha = 2 / (N + 1), seeded with the first value.

    y[0] = x[0]; y[i] = alpha * x[i] + (1 - alpha) * y[i-1]. Leading NaNs stay
    NaN and the first real value seeds the average; a NaN later on leaves the
    average where it was.
    """
    n = _period(N)
    x = _series(S)
    alpha = 2.0 / (n + 1)
    keep = 1.0 - alpha
    values = x.tolist()
    if not values:
        return np.empty(0, dtype=np.float64)
    if np.isnan(x).any():
        return np.array(_ema_with_gaps(values, alpha, keep), dtype=np.float64)
    # A plain loop over Python floats: strategies call this on every bar with
    # windows of a few hundred values, where it beats any numpy closed form
    # that would also be bit-exact with the recursion.
    prev = values[0]
    out = [prev]
    append = out.append
    for v in values[1:]:
        prev = alpha * v + keep * prev
        append(prev)
    return np.array(out, dtype=np.float64)


def _ema_with_gaps(values: list[float], alpha: float, keep: float) -> list[float]:
    out = [float("nan")] * len(values)
    prev = None
    for i, v in enumerate(values):
        if v != v:  # NaN
            if prev is not None:
                out[i] = prev
            continue
        prev = v if prev is None else alpha * v + keep * prev
        out[i] = prev
    return out


def _rolling(S: ArrayLike, N: Any, reduce: Callable[..., np.ndarray]) -> np.ndarray:
    n = _period(N)
    x = _series(S)
    out = np.full(x.shape, np.nan)
    if len(x) >= n:
        out[n - 1 :] = reduce(sliding_window_view(x, n), axis=-1)
    return out


def MA(S: ArrayLike, N: int) -> np.ndarray:
    """N-bar simple mean."""
    return _rolling(S, N, np.mean)


def STD(S: ArrayLike, N: int) -> np.ndarray:
    """N-bar population standard deviation (divides by N)."""
    return _rolling(S, N, np.std)


def HHV(S: ArrayLike, N: int) -> np.ndarray:
    """N-bar highest value."""
    return _rolling(S, N, np.max)


def LLV(S: ArrayLike, N: int) -> np.ndarray:
    """N-bar lowest value."""
    return _rolling(S, N, np.min)


def CROSS(S1: ArrayLike, S2: ArrayLike) -> np.ndarray:
    """True at i when S1 moves from at-or-below S2 (at i-1) to above it (at i).

    A scalar on either side is compared with every element of the other.
    Element 0 has no predecessor and is always False.
    """
    a = _series(S1, "S1")
    b = _series(S2, "S2")
    scalar_a = np.ndim(S1) == 0
    scalar_b = np.ndim(S2) == 0
    if scalar_a and not scalar_b:
        a = np.full(b.shape, a[0])
    elif scalar_b and not scalar_a:
        b = np.full(a.shape, b[0])
    elif len(a) != len(b):
        raise ValueError(f"CROSS needs series of equal length, got {len(a)} and {len(b)}")
    out = np.zeros(a.shape, dtype=bool)
    out[1:] = (a[1:] > b[1:]) & (a[:-1] <= b[:-1])
    return out


def MACD(CLOSE: ArrayLike, SHORT: int = 12, LONG: int = 26, M: int = 9) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """DIF = EMA(SHORT) - EMA(LONG); DEA = EMA(DIF, M); MACD = (DIF - DEA) * 2; all rounded."""
    close = _series(CLOSE, "CLOSE")
    DIF = EMA(close, SHORT) - EMA(close, LONG)
    DEA = EMA(DIF, M)
    bar = (DIF - DEA) * 2
    return RD(DIF), RD(DEA), RD(bar)


def KDJ(
    CLOSE: ArrayLike, HIGH: ArrayLike, LOW: ArrayLike, N: int = 9, M1: int = 3, M2: int = 3
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """RSV over N bars, K = EMA(RSV, 2*M1-1), D = EMA(K, 2*M2-1), J = 3K - 2D.

    Where the N-bar range is empty (highest high == lowest low) RSV is
    undefined; K and D then hold their previous values.
    """
    close = _series(CLOSE, "CLOSE")
    high = _series(HIGH, "HIGH")
    low = _series(LOW, "LOW")
    if not len(close) == len(high) == len(low):
        raise ValueError(f"KDJ needs CLOSE, HIGH, LOW of equal length, got {len(close)}, {len(high)}, {len(low)}")
    m1 = _period(M1, "M1")
    m2 = _period(M2, "M2")
    hhv = HHV(high, N)
    llv = LLV(low, N)
    span = hhv - llv
    with np.errstate(divide="ignore", invalid="ignore"):
        rsv = np.where(span > 0, (close - llv) / span * 100.0, np.nan)
    K = EMA(rsv, m1 * 2 - 1)
    D = EMA(K, m2 * 2 - 1)
    J = K * 3 - D * 2
    return K, D, J


def BOLL(CLOSE: ArrayLike, N: int = 20, P: int = 2) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """MID = N-bar mean; UPPER/LOWER = MID +- P * N-bar population std; all rounded."""
    close = _series(CLOSE, "CLOSE")
    MID = MA(close, N)
    width = STD(close, N) * P
    return RD(MID + width), RD(MID), RD(MID - width)


from . import _accelerator  # noqa: E402  (after the reference it stands in for)

EMA, CROSS = _accelerator.formulas(EMA, CROSS)
