"""The backtester's folding of ticks into minute bars agrees with the host's BarGenerator, field by field."""

from datetime import datetime

import numpy as np
import pytest
from orvan_ctastrategy.qmr import BarGenerator, Exchange
from wq_backtest.data.market_data import TickSeries
from wq_backtest.run.minute_bars import minute_bars
from wq_backtest.run.tick_loop import make_tick, tick_class


def random_ticks(seed, n=3000):
    """Ticks over three days at random gaps, some in the same millisecond, some without a trade (price 0),
    with a running volume that grows by fractions and starts again each day."""
    rng = np.random.default_rng(seed)
    gaps = rng.choice([0, 1, 250, 900, 4000, 30000, 75000], size=n, p=[0.05, 0.1, 0.3, 0.25, 0.2, 0.07, 0.03])
    times = np.datetime64("2024-01-02T08:59:58", "ms") + np.cumsum(gaps).astype("m8[ms]")
    day_break = np.zeros(n, dtype=bool)
    day_break[[n // 3, 2 * n // 3]] = True
    times = times + (np.cumsum(day_break) * np.timedelta64(1, "D")).astype("m8[ms]")
    prices = np.round(100 + np.cumsum(rng.normal(0, 0.7, n)), 1)
    prices[rng.random(n) < 0.04] = 0.0
    volume = np.zeros(n)
    for start, stop in zip([0, n // 3, 2 * n // 3], [n // 3, 2 * n // 3, n]):
        volume[start:stop] = np.cumsum(rng.random(stop - start) * 3.3 * (rng.random(stop - start) < 0.8))
    return TickSeries("random", times.astype("M8[us]"), prices, volume)


def fields(bar):
    return (bar.datetime, bar.open_price, bar.high_price, bar.low_price, bar.close_price, bar.volume)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_minute_bars_equal_the_hosts_bar_generator_on_random_ticks(seed):
    ticks = random_ticks(seed)
    cls = tick_class("SIM", Exchange.LOCAL)
    expected = []
    generator = BarGenerator(expected.append)
    for moment, price, volume in zip(
        ticks.times.astype(datetime).tolist(), ticks.last_price.tolist(), ticks.volume.tolist()
    ):
        generator.update_tick(make_tick(cls, moment, price, volume))
    generator.generate()

    bars = minute_bars(ticks)
    got = list(
        zip(
            bars.times.astype(datetime).tolist(),
            bars.open.tolist(),
            bars.high.tolist(),
            bars.low.tolist(),
            bars.close.tolist(),
            bars.volume.tolist(),
        )
    )
    assert len(expected) > 200
    assert got == [fields(bar) for bar in expected]  # exact, volume sums included


def test_a_slice_folds_as_the_generator_fed_only_that_slice():
    ticks = random_ticks(4, n=600)
    whole = minute_bars(ticks, 100, 400)
    cls = tick_class("SIM", Exchange.LOCAL)
    expected = []
    generator = BarGenerator(expected.append)
    for i in range(100, 400):
        generator.update_tick(
            make_tick(cls, ticks.times[i].astype(datetime), float(ticks.last_price[i]), float(ticks.volume[i]))
        )
    generator.generate()
    assert whole.volume.tolist() == [bar.volume for bar in expected]
    assert whole.open.tolist() == [bar.open_price for bar in expected]
