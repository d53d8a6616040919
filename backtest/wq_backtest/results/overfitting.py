"""How much a sweep's best trial owes to luck: pure functions of arrays of daily returns.

The deflated Sharpe ratio (Bailey and Lopez de Prado, "The Deflated Sharpe
Ratio: Correcting for Selection Bias, Backtest Overfitting and Non-Normality",
2014) is the probability that the true Sharpe ratio of the chosen trial is
above the Sharpe ratio the best of N worthless trials would show by chance:

    SR* = sqrt(V) * ((1 - g) * Z(1 - 1/N) + g * Z(1 - 1/(N e)))
    DSR = Phi((SR - SR*) * sqrt(T - 1) / sqrt(1 - skew * SR + (kurt - 1) / 4 * SR^2))

with SR the chosen trial's per-day Sharpe ratio over T days, V the variance of
the N trials' Sharpe ratios, g the Euler-Mascheroni constant, Z the standard
normal quantile, skew and kurt (not excess) the moments of the chosen trial's
daily returns. With N = 1 the benchmark is 0 and DSR is the probabilistic
Sharpe ratio.

The probability of backtest overfitting (Bailey, Borwein, Lopez de Prado and
Zhu, "The Probability of Backtest Overfitting", 2015) by combinatorially
symmetric cross-validation: the T x N matrix of daily returns is cut into S
blocks of whole days; for each of the C(S, S/2) ways to pick half the blocks
as the in-sample part, the trial with the best in-sample Sharpe ratio is
ranked among all trials on the other half. w = rank / (N + 1) (rank 1 the
worst, ties sharing their mean rank), the logit l = ln(w / (1 - w)), and PBO
is the share of splits with l <= 0: the in-sample winner at or below the
median out of sample. The performance-degradation slope is the least-squares
slope of the winner's out-of-sample Sharpe ratio on its in-sample one over the
splits; the probability of loss is the share of splits whose winner loses out
of sample.
"""

import itertools
import math
from dataclasses import dataclass
from statistics import NormalDist

import numpy as np

EULER_GAMMA = 0.5772156649015329
MIN_BLOCKS = 4
MAX_BLOCKS = 16
MIN_DAYS_PER_BLOCK = 2
MIN_DAYS = MIN_BLOCKS * MIN_DAYS_PER_BLOCK  # the fewest test days the statistics are computed on

_NORMAL = NormalDist()


def sharpe(returns: np.ndarray, axis: int = 0) -> np.ndarray:
    """Mean over sample standard deviation along ``axis`` (per period, not annualised).

    A column without spread (a trial that never traded, say) has a Sharpe
    ratio of 0: it earned nothing that luck could explain.
    """
    returns = np.asarray(returns, dtype=np.float64)
    mean = returns.mean(axis=axis)
    std = returns.std(axis=axis, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = np.where(std > 1e-15, mean / np.where(std > 1e-15, std, 1.0), 0.0)
    return ratio


def moments(returns: np.ndarray) -> tuple[float, float]:
    """(skewness, kurtosis) of a series, from its population moments; kurtosis is 3 for a normal one."""
    x = np.asarray(returns, dtype=np.float64)
    centred = x - x.mean()
    m2 = float(np.mean(centred**2))
    if not m2 > 0:
        return 0.0, 3.0
    return float(np.mean(centred**3)) / m2**1.5, float(np.mean(centred**4)) / m2**2


def expected_max_sharpe(n_trials: int, variance: float) -> float:
    """The Sharpe ratio the best of ``n_trials`` trials with no skill shows, given their Sharpe ratios' variance."""
    if n_trials <= 1 or not variance > 0:
        return 0.0
    z = _NORMAL.inv_cdf
    return math.sqrt(variance) * (
        (1 - EULER_GAMMA) * z(1 - 1 / n_trials) + EULER_GAMMA * z(1 - 1 / (n_trials * math.e))
    )


def probabilistic_sharpe(sr: float, benchmark: float, days: int, skew: float, kurt: float) -> float | None:
    """The probability that the true per-day Sharpe ratio is above ``benchmark``, from ``days`` returns.

    None where it is not defined: fewer than two days, or moments so far from
    normal that the estimate's variance comes out 0 or negative.
    """
    if days < 2:
        return None
    spread = 1 - skew * sr + (kurt - 1) / 4 * sr * sr
    if not spread > 0:
        return None
    return _NORMAL.cdf((sr - benchmark) * math.sqrt(days - 1) / math.sqrt(spread))


@dataclass(frozen=True)
class DeflatedSharpe:
    """The deflated Sharpe ratio of one trial and what went into it (Sharpe ratios per day)."""

    probability: float | None  # DSR, 0 to 1
    sharpe: float  # the chosen trial's Sharpe ratio
    expected_max_sharpe: float  # SR*, the best of n_trials by chance
    n_trials: int
    sharpe_variance: float  # V, over the trials
    skewness: float
    kurtosis: float
    days: int


def deflated_sharpe(
    sr: float, sharpe_variance: float, n_trials: int, days: int, skew: float, kurt: float
) -> DeflatedSharpe:
    """The deflated Sharpe ratio from summary figures (per-day Sharpe ratio and its variance over the trials)."""
    benchmark = expected_max_sharpe(n_trials, sharpe_variance)
    return DeflatedSharpe(
        probability=probabilistic_sharpe(sr, benchmark, days, skew, kurt),
        sharpe=float(sr),
        expected_max_sharpe=benchmark,
        n_trials=int(n_trials),
        sharpe_variance=float(sharpe_variance),
        skewness=float(skew),
        kurtosis=float(kurt),
        days=int(days),
    )


def deflated_sharpe_of(returns: np.ndarray, chosen: int) -> DeflatedSharpe:
    """The deflated Sharpe ratio of trial ``chosen`` (a column) of a T x N matrix of daily returns."""
    returns = np.asarray(returns, dtype=np.float64)
    if returns.ndim != 2 or returns.shape[1] == 0:
        raise ValueError("returns must be a T x N matrix with at least one trial")
    ratios = sharpe(returns, axis=0)
    n = returns.shape[1]
    variance = float(np.var(ratios, ddof=1)) if n > 1 else 0.0
    skew, kurt = moments(returns[:, chosen])
    return deflated_sharpe(float(ratios[chosen]), variance, n, returns.shape[0], skew, kurt)


def choose_blocks(days: int) -> int | None:
    """The number of CSCV blocks for ``days`` rows: even, 4 to 16, at least 2 days a block.

    Of those, the one that leaves the fewest days unused (days % S), and the
    largest among equals (more splits). None when there are too few days.
    """
    candidates = [s for s in range(MIN_BLOCKS, MAX_BLOCKS + 1, 2) if days // s >= MIN_DAYS_PER_BLOCK]
    if not candidates:
        return None
    return min(candidates, key=lambda s: (days % s, -s))


@dataclass(frozen=True)
class Overfitting:
    """What combinatorially symmetric cross-validation found, one entry per split in the arrays."""

    pbo: float  # probability of backtest overfitting, 0 to 1
    blocks: int  # S
    days_used: int  # rows of the matrix in the blocks (the oldest days % S are left out)
    splits: int  # C(S, S/2)
    logits: np.ndarray  # l of each split
    in_sample: np.ndarray  # the in-sample winner's in-sample performance, each split
    out_of_sample: np.ndarray  # and its out-of-sample performance
    slope: float | None  # of out-of-sample on in-sample performance (None without in-sample spread)
    intercept: float | None
    prob_oos_loss: float  # share of splits whose winner has an out-of-sample performance below 0


def _average_ranks(values: np.ndarray) -> np.ndarray:
    """Ranks 1..N along the last axis, ties given their mean rank."""
    order = np.argsort(values, axis=-1, kind="mergesort")
    ranks = np.empty(values.shape, dtype=np.float64)
    n = values.shape[-1]
    for row in range(values.shape[0]):
        sorted_values = values[row, order[row]]
        r = np.arange(1, n + 1, dtype=np.float64)
        # Runs of equal values share the mean of their ranks.
        starts = np.r_[0, np.flatnonzero(sorted_values[1:] != sorted_values[:-1]) + 1]
        ends = np.r_[starts[1:], n]
        for s, e in zip(starts, ends):
            if e - s > 1:
                r[s:e] = (s + 1 + e) / 2
        ranks[row, order[row]] = r
    return ranks


def sharpe_of_rows(
    count: "float | np.ndarray", total: "float | np.ndarray", squares: "float | np.ndarray"
) -> np.ndarray:
    """Per-period Sharpe ratios from row counts, sums and sums of squares (arrays of equal shape)."""
    mean = total / count
    with np.errstate(divide="ignore", invalid="ignore"):
        var = (squares - count * mean * mean) / (count - 1)
        std = np.sqrt(np.maximum(var, 0.0))
        scale = np.maximum(np.abs(mean), 1e-300)
        return np.where(std > 1e-12 * scale + 1e-15, mean / np.where(std > 0, std, 1.0), 0.0)


def cscv(returns: np.ndarray, blocks: int | None = None, metric: str = "sharpe", annualise: float = 1.0) -> Overfitting:
    """PBO and the degradation of a T x N matrix of daily returns (rows in time order, a column per trial).

    ``blocks``: S, even; default choose_blocks(T). ``metric``: "sharpe" (the
    per-period Sharpe ratio, times ``annualise``) or "mean" (the mean return).
    """
    m = np.asarray(returns, dtype=np.float64)
    if m.ndim != 2:
        raise ValueError("returns must be a T x N matrix")
    days, n = m.shape
    if n < 2:
        raise ValueError("CSCV needs at least two trials")
    s = choose_blocks(days) if blocks is None else int(blocks)
    if s is None or s < 2 or s % 2 or days // s < 1:
        raise ValueError(f"cannot cut {days} day(s) into {s} blocks (an even number, a day or more each)")
    if metric == "sharpe" and days // s < 1:
        raise ValueError("a block needs days")
    per_block = days // s
    used = per_block * s
    # The oldest days that do not fill a block are left out, so that the blocks are equal.
    m = m[days - used :]
    shaped = m.reshape(s, per_block, n)
    block_sum = shaped.sum(axis=1)
    block_squares = (shaped * shaped).sum(axis=1)

    combos = list(itertools.combinations(range(s), s // 2))
    chosen = np.zeros((len(combos), s), dtype=np.float64)
    for k, combo in enumerate(combos):
        chosen[k, list(combo)] = 1.0
    rest = 1.0 - chosen
    half = per_block * (s // 2)

    def performance(mask: np.ndarray) -> np.ndarray:
        total = mask @ block_sum
        if metric == "mean":
            return total / half
        if metric != "sharpe":
            raise ValueError(f"unknown metric {metric!r}")
        return sharpe_of_rows(float(half), total, mask @ block_squares) * annualise

    inside = performance(chosen)
    outside = performance(rest)
    best = np.argmax(inside, axis=1)  # ties: the lowest trial number
    picks = np.arange(len(combos))
    ranks = _average_ranks(outside)[picks, best]
    w = ranks / (n + 1)
    logits = np.log(w / (1 - w))
    is_best = inside[picks, best]
    oos_best = outside[picks, best]
    slope = intercept = None
    spread = float(np.var(is_best))
    if spread > 1e-24:
        slope = float(np.mean((is_best - is_best.mean()) * (oos_best - oos_best.mean())) / spread)
        intercept = float(oos_best.mean() - slope * is_best.mean())
    return Overfitting(
        pbo=float(np.mean(logits <= 0)),
        blocks=s,
        days_used=used,
        splits=len(combos),
        logits=logits,
        in_sample=is_best,
        out_of_sample=oos_best,
        slope=slope,
        intercept=intercept,
        prob_oos_loss=float(np.mean(oos_best < 0)),
    )
