"""The overfitting statistics: hand-worked small cases, the papers' worked example and their properties."""

import itertools
import math

import numpy as np
import pytest
from wq_backtest.results import overfitting as of

# ---- deflated Sharpe ratio ---------------------------------------------------


def test_the_deflated_sharpe_papers_worked_example():
    # Five years of daily returns (T = 1250, 250 a year), an annualised Sharpe ratio of 2.5 picked
    # from N = 100 trials whose annualised Sharpe ratios have a variance of 1/2, skewness -3,
    # kurtosis 10: the paper finds SR* = 0.1132 a day and DSR = 0.9004.
    d = of.deflated_sharpe(2.5 / math.sqrt(250), 0.5 / 250, 100, 1250, -3.0, 10.0)
    assert d.expected_max_sharpe == pytest.approx(0.1132, abs=5e-5)
    assert d.probability == pytest.approx(0.9004, abs=5e-5)


def test_one_trial_of_five_evenly_spread_returns_worked_by_hand():
    # Returns 0, 1, 2, 3, 4: mean 2, sample std sqrt(2.5), SR = 2 / sqrt(2.5); no skew; population
    # kurtosis 6.8 / 2^2 = 1.7. One trial, so SR* = 0 and
    # z = SR sqrt(4) / sqrt(1 + 0.7 / 4 * 1.6) = (4 / sqrt(2.5)) / sqrt(1.28) = sqrt(5).
    d = of.deflated_sharpe_of(np.array([[0.0], [1.0], [2.0], [3.0], [4.0]]), 0)
    assert (d.n_trials, d.days, d.expected_max_sharpe) == (1, 5, 0.0)
    assert d.sharpe == pytest.approx(2 / math.sqrt(2.5))
    assert (d.skewness, d.kurtosis) == (pytest.approx(0.0), pytest.approx(1.7))
    assert d.probability == pytest.approx(0.5 * (1 + math.erf(math.sqrt(5) / math.sqrt(2))))


@pytest.mark.parametrize(
    "vary, values, falls",
    [
        ("n_trials", [1, 2, 10, 100, 1000, 10000], True),
        ("sharpe_variance", [0.0001, 0.001, 0.004, 0.01], True),
        ("days", [30, 60, 250, 1000], False),  # more evidence for a Sharpe ratio above SR*: it rises
        ("skew", [1.0, 0.0, -1.0, -3.0], True),  # left tails make a Sharpe ratio less trustworthy
        ("kurt", [3.0, 6.0, 12.0], True),
    ],
)
def test_the_deflated_sharpe_ratio_moves_the_way_the_paper_says(vary, values, falls):
    base = dict(sr=0.15, sharpe_variance=0.002, n_trials=20, days=250, skew=0.0, kurt=3.0)
    found = [of.deflated_sharpe(**{**base, vary: v}).probability for v in values]
    pairs = list(zip(found, found[1:]))
    assert all((a > b) if falls else (a < b) for a, b in pairs), found


def test_more_worthless_trials_deflate_the_same_best_trial():
    rng = np.random.default_rng(3)
    best = rng.normal(0.002, 0.01, (250, 1))
    found = []
    for n in (1, 5, 50, 200):
        returns = np.hstack([best, rng.normal(0.0, 0.01, (250, n - 1))]) if n > 1 else best
        found.append(of.deflated_sharpe_of(returns, 0).probability)
    assert found == sorted(found, reverse=True) and found[0] > found[-1] + 0.3


@pytest.mark.parametrize(
    "n, variance, expected",
    [
        (1, 0.5, 0.0),  # the best of one trial is that trial: no benchmark above 0
        (10, 0.0, 0.0),  # trials all alike: no luck to correct for
        # N = 2: Z(1/2) = 0, so SR* = sqrt(V) * gamma * Z(1 - 1/(2e)).
        (2, 0.25, 0.5 * of.EULER_GAMMA * 0.900454),  # Phi(0.9) = 0.81594, Phi(z) = 0.81606
    ],
)
def test_expected_maximum_sharpe(n, variance, expected):
    assert of.expected_max_sharpe(n, variance) == pytest.approx(expected, abs=1e-6)


def test_a_probabilistic_sharpe_ratio_that_is_not_defined_is_none():
    assert of.probabilistic_sharpe(0.1, 0.0, 1, 0.0, 3.0) is None  # one day
    assert of.probabilistic_sharpe(2.0, 0.0, 100, 1.0, 1.0) is None  # 1 - 2 + 0 < 0


def test_a_trial_that_never_traded_has_a_sharpe_ratio_of_zero():
    returns = np.zeros((10, 2))
    returns[:, 1] = np.linspace(-0.01, 0.02, 10)
    ratios = of.sharpe(returns)
    assert ratios[0] == 0.0 and ratios[1] > 0


# ---- probability of backtest overfitting -------------------------------------


def test_pbo_of_four_trials_on_two_blocks_worked_by_hand():
    # Blocks are single days. Split 1 (in-sample day 0): A wins with 4, and out of sample (day 1)
    # ranks 3rd of 4 (B 4 > A 3 > D 2 > C 1): w = 3/5, logit ln 1.5 > 0. Split 2 (in-sample day 1):
    # B wins with 4 and ranks last on day 0: w = 1/5, logit ln 0.25. PBO = 1/2.
    returns = np.array([[4.0, 1.0, 2.0, 3.0], [3.0, 4.0, 1.0, 2.0]])
    r = of.cscv(returns, blocks=2, metric="mean")
    assert (r.pbo, r.splits, r.blocks, r.days_used) == (0.5, 2, 2, 2)
    assert r.logits == pytest.approx([math.log(1.5), math.log(0.25)])
    assert r.in_sample.tolist() == [4.0, 4.0] and r.out_of_sample.tolist() == [3.0, 1.0]
    assert r.slope is None and r.prob_oos_loss == 0.0  # no in-sample spread to fit a slope on


def test_pbo_of_three_trials_on_four_blocks_worked_by_hand():
    # A = 4,0,0,0; B = 1,1,1,1; C = 0,2,2,0. Of the six halves, those with day 0 pick A (mean 2),
    # which then means 0 out of sample, the worst; {1,2} picks C (2), which means 0 on {0,3};
    # {1,3} and {2,3} tie B and C at 1 and pick B (the first), which shares ranks 1-2 with C out of
    # sample (w = 1.5/4). Every split overfits; out of sample 0,0,0,0,1,1 against in-sample
    # 2,2,2,2,1,1: the slope is -1, the intercept 2.
    returns = np.array([[4.0, 1.0, 0.0], [0.0, 1.0, 2.0], [0.0, 1.0, 2.0], [0.0, 1.0, 0.0]])
    r = of.cscv(returns, blocks=4, metric="mean")
    assert r.pbo == 1.0 and r.splits == 6
    assert r.logits == pytest.approx([math.log(1 / 3)] * 4 + [math.log(0.6)] * 2)
    assert r.in_sample.tolist() == [2, 2, 2, 2, 1, 1] and r.out_of_sample.tolist() == [0, 0, 0, 0, 1, 1]
    assert (r.slope, r.intercept) == (pytest.approx(-1.0), pytest.approx(2.0))


def _naive_cscv(returns, blocks):
    """CSCV spelled out split by split, with the Sharpe ratio computed afresh for each half."""
    days, n = returns.shape
    per = days // blocks
    m = returns[days - per * blocks :]
    parts = [m[i * per : (i + 1) * per] for i in range(blocks)]
    logits, inside, outside = [], [], []
    for combo in itertools.combinations(range(blocks), blocks // 2):
        train = np.vstack([parts[i] for i in combo])
        test = np.vstack([parts[i] for i in range(blocks) if i not in combo])
        is_sr = train.mean(axis=0) / train.std(axis=0, ddof=1)
        oos_sr = test.mean(axis=0) / test.std(axis=0, ddof=1)
        best = int(np.argmax(is_sr))
        rank = 1 + np.sum(oos_sr < oos_sr[best]) + (np.sum(oos_sr == oos_sr[best]) - 1) / 2
        w = rank / (n + 1)
        logits.append(math.log(w / (1 - w)))
        inside.append(is_sr[best])
        outside.append(oos_sr[best])
    return np.array(logits), np.array(inside), np.array(outside)


@pytest.mark.parametrize("days, trials, blocks, seed", [(24, 5, 4, 1), (61, 9, 6, 2), (100, 30, 10, 3)])
def test_cscv_on_sharpe_ratios_agrees_with_the_split_by_split_computation(days, trials, blocks, seed):
    returns = np.random.default_rng(seed).normal(0.0005, 0.01, (days, trials))
    logits, inside, outside = _naive_cscv(returns, blocks)
    r = of.cscv(returns, blocks=blocks)
    assert r.days_used == days - days % blocks and r.splits == math.comb(blocks, blocks // 2)
    assert r.logits == pytest.approx(logits)
    assert r.in_sample == pytest.approx(inside) and r.out_of_sample == pytest.approx(outside)
    assert r.pbo == pytest.approx(np.mean(logits <= 0))


def test_pbo_is_near_zero_when_one_trial_dominates_every_block():
    rng = np.random.default_rng(11)
    returns = rng.normal(0.0, 0.01, (120, 20))
    returns[:, 13] += 0.01  # a mean of one standard deviation a day: best in any half
    r = of.cscv(returns, blocks=8)
    assert r.pbo == 0.0 and r.prob_oos_loss == 0.0


def test_pbo_is_near_one_half_for_trials_of_pure_noise():
    found = [of.cscv(np.random.default_rng(seed).normal(0.0, 0.01, (120, 20)), blocks=8).pbo for seed in range(30)]
    assert 0.4 < float(np.mean(found)) < 0.6


def test_the_degradation_slope_is_negative_for_noise_and_skill_keeps_its_edge_out_of_sample():
    rng = np.random.default_rng(5)
    noise = rng.normal(0.0, 0.01, (160, 25))
    skill = noise + np.linspace(-0.004, 0.004, 25)  # each trial's edge holds in every block
    luck, edge = of.cscv(noise, blocks=8), of.cscv(skill, blocks=8)
    assert luck.slope < 0  # the luckier in-sample, the more the winner gives back
    assert luck.prob_oos_loss > 0.3 and edge.prob_oos_loss == 0.0
    assert float(np.mean(edge.out_of_sample)) > float(np.mean(luck.out_of_sample)) + 0.2


@pytest.mark.parametrize(
    "days, blocks",
    [(7, None), (8, 4), (12, 6), (57, 14), (60, 12), (100, 10), (160, 16), (1000, 10)],
)
def test_the_number_of_blocks_follows_the_days(days, blocks):
    # Even, 4 to 16, two days a block or more; the fewest days left over, then the most blocks.
    assert of.choose_blocks(days) == blocks


@pytest.mark.parametrize(
    "shape, blocks, message",
    [((20, 1), 4, "two trials"), ((20, 3), 5, "blocks"), ((3, 3), 4, "blocks"), ((7, 3), None, "blocks")],
)
def test_cscv_refuses_what_it_cannot_split(shape, blocks, message):
    with pytest.raises(ValueError, match=message):
        of.cscv(np.zeros(shape), blocks=blocks)
