"""Indicator formulas, checked against values worked out by hand."""

import math

import numpy as np
import pytest
from orvan_ctastrategy.qmr import BOLL, CROSS, EMA, KDJ, MACD, RD


def same(actual, expected):
    """Element-wise equality to 1e-12, NaN matching NaN."""
    np.testing.assert_allclose(np.asarray(actual, float), np.asarray(expected, float), rtol=0, atol=1e-12)


NAN = math.nan

# ---------------------------------------------------------------- EMA


@pytest.mark.parametrize(
    "series, n, expected",
    [
        pytest.param([1, 2, 3, 4], 3, [1, 1.5, 2.25, 3.125], id="alpha-half"),
        pytest.param([10, 20, 30], 4, [10, 14, 20.4], id="alpha-0.4"),
        pytest.param((5, 7, 1), 1, [5, 7, 1], id="n1-is-identity"),
        pytest.param(np.array([3.0]), 12, [3.0], id="single-value-seeds"),
        pytest.param([2, 2, 2, 2], 26, [2, 2, 2, 2], id="constant"),
        pytest.param([NAN, NAN, 4, 8], 3, [NAN, NAN, 4, 6], id="leading-nan-then-seed"),
        pytest.param([4, NAN, 8], 3, [4, 4, 6], id="gap-holds-previous"),
    ],
)
def test_ema_by_hand(series, n, expected):
    result = EMA(series, n)
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    same(result, expected)


def test_ema_leaves_its_input_alone():
    close = np.array([1.0, 2.0, 3.0])
    EMA(close, 2)
    assert close.tolist() == [1.0, 2.0, 3.0]


def test_ema_of_empty_series_is_empty():
    assert EMA([], 5).shape == (0,)


@pytest.mark.parametrize("n", [0, -3, 2.5, "5", None, True])
def test_ema_period_must_be_a_positive_integer(n):
    with pytest.raises(ValueError, match="positive integer"):
        EMA([1.0, 2.0], n)


# ---------------------------------------------------------------- CROSS


@pytest.mark.parametrize(
    "s1, s2, expected",
    [
        pytest.param([1, 2, 3], [2, 2, 2], [False, False, True], id="crosses-over"),
        pytest.param([3, 2, 1], [2, 2, 2], [False, False, False], id="crosses-under"),
        pytest.param([1, 2, 2, 3], [2, 2, 2, 2], [False, False, False, True], id="touch-then-over"),
        pytest.param([3, 2, 3], [2, 2, 2], [False, False, True], id="dip-to-touch-then-over"),
        pytest.param([2, 2, 2], [2, 2, 2], [False, False, False], id="equal-throughout"),
        pytest.param([1, 3, 1, 3], [2, 2, 2, 2], [False, True, False, True], id="crosses-twice"),
        pytest.param([5, 6], [1, 1], [False, False], id="always-above-no-cross"),
        pytest.param([1, 3], 2, [False, True], id="scalar-second"),
        pytest.param(2, [3, 1], [False, True], id="scalar-first"),
        pytest.param([NAN, 3], [2, 2], [False, False], id="nan-before-is-no-cross"),
    ],
)
def test_cross(s1, s2, expected):
    result = CROSS(s1, s2)
    assert result.dtype == np.bool_
    assert result.tolist() == expected


def test_cross_last_element_reads_as_true_for_a_fresh_crossing():
    assert CROSS(np.array([1.0, 2.0, 4.0]), np.array([2.0, 3.0, 3.0]))[-1] == True  # noqa: E712


def test_cross_rejects_series_of_different_lengths():
    with pytest.raises(ValueError) as caught:
        CROSS([1, 2, 3], [1, 2, 3, 4])
    assert "3" in str(caught.value) and "4" in str(caught.value)


# ---------------------------------------------------------------- RD


@pytest.mark.parametrize(
    "value, digits, expected",
    [(1.23456, 3, 1.235), ([1.23456, -2.0004], 2, [1.23, -2.0]), (0.66666, 0, 1.0)],
)
def test_rd_rounds(value, digits, expected):
    same(RD(value, digits), expected)


def test_rd_defaults_to_three_decimals():
    same(RD(2 / 3), 0.667)


# ---------------------------------------------------------------- MACD


def test_macd_by_hand():
    # EMA1 = close; EMA3 (alpha 1/2) = 1, 1.5, 2.75; DIF = 0, .5, 1.25;
    # DEA = EMA3(DIF) = 0, .25, .75; MACD = 2 * (DIF - DEA) = 0, .5, 1.
    dif, dea, macd = MACD([1, 2, 4], SHORT=1, LONG=3, M=3)
    same(dif, [0, 0.5, 1.25])
    same(dea, [0, 0.25, 0.75])
    same(macd, [0, 0.5, 1.0])


def test_macd_is_rounded_to_three_decimals():
    # EMA2 (alpha 2/3) of [1, 2] ends at 5/3, so DIF ends at 1/3.
    dif, dea, macd = MACD([1, 2], SHORT=1, LONG=2, M=1)
    assert dif[-1] == 0.333 and dea[-1] == 0.333 and macd[-1] == 0.0


def test_macd_default_shapes():
    close = np.linspace(100, 120, 60)
    parts = MACD(close)
    assert [p.shape for p in parts] == [(60,)] * 3
    assert not np.isnan(np.concatenate(parts)).any()
    assert parts[0][-1] > 0  # a rising series has the short average above the long one


# ---------------------------------------------------------------- KDJ


def test_kdj_by_hand():
    high, low, close = [10, 12, 11], [8, 9, 7], [9, 11, 8]
    # N=2: HHV = -, 12, 12; LLV = -, 8, 7; RSV = -, 75, 20.
    # K = EMA3(RSV) = -, 75, 47.5; D = EMA3(K) = -, 75, 61.25; J = 3K - 2D = -, 75, 20.
    k, d, j = KDJ(close, high, low, N=2, M1=2, M2=2)
    same(k, [NAN, 75, 47.5])
    same(d, [NAN, 75, 61.25])
    same(j, [NAN, 75, 20])


def test_kdj_holds_its_values_over_an_empty_range():
    # N=2: RSV = -, (11-8)/(12-8), (10-8)/(12-8), then highest == lowest == 10: undefined.
    k, d, _ = KDJ([9, 11, 10, 10], [10, 12, 10, 10], [8, 8, 10, 10], N=2, M1=1, M2=1)
    same(k, [NAN, 75, 50, 50])
    same(d, k)


def test_kdj_default_shapes():
    rng = np.random.default_rng(7)
    close = 100 + rng.standard_normal(40).cumsum()
    k, d, j = KDJ(close, close + 1, close - 1)
    assert [a.shape for a in (k, d, j)] == [(40,)] * 3
    assert np.isnan(k[:8]).all() and not np.isnan(k[8:]).any()
    assert ((k[8:] >= 0) & (k[8:] <= 100)).all()


def test_kdj_rejects_series_of_different_lengths():
    with pytest.raises(ValueError, match="equal length"):
        KDJ([1, 2, 3], [1, 2], [1, 2, 3])


# ---------------------------------------------------------------- BOLL


def test_boll_by_hand_uses_population_deviation():
    # Pairs differ by 1: population std 0.5 (a sample std would be 0.707).
    upper, mid, lower = BOLL([1, 2, 3, 4], N=2, P=2)
    same(mid, [NAN, 1.5, 2.5, 3.5])
    same(upper, [NAN, 2.5, 3.5, 4.5])
    same(lower, [NAN, 0.5, 1.5, 2.5])


def test_boll_is_rounded_to_three_decimals():
    # mean 2/3, population std sqrt(2/9) = 0.47140
    upper, mid, lower = BOLL([0, 1, 1], N=3, P=1)
    assert (upper[-1], mid[-1], lower[-1]) == (1.138, 0.667, 0.195)


def test_boll_default_shapes():
    upper, mid, lower = BOLL(np.arange(30.0))
    assert [a.shape for a in (upper, mid, lower)] == [(30,)] * 3
    assert np.isnan(mid[:19]).all()
    assert mid[19] == 9.5
    assert (upper[19:] > mid[19:]).all() and (lower[19:] < mid[19:]).all()
