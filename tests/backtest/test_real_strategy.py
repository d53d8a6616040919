"""The real strategy class (compiled module and plain-Python twin) traded through the backtester."""

from datetime import datetime, timedelta

import numpy as np
import pytest
from orvan_ctastrategy.qmr import Direction
from wq_backtest import BacktestConfig, BacktestEngine, build_result, load_market_data


def swinging_ticks():
    """One flat history day of 12 minutes, then a test day that falls, rises, falls and rises.

    Each minute k has ticks at :00, :20 and :40 priced p-2, p+1 and p, so an
    order at the last price is filled by one of the next two ticks.
    """
    rows = ["datetime,last_price,volume"]
    moves = [0] * 12, [-1] * 6 + [1] * 8 + [-1] * 8 + [1] * 6
    for day, steps in zip((2, 3), moves):
        p, volume = 100, 0
        for minute, step in enumerate(steps):
            p += step
            for second, price in ((0, p - 2), (20, p + 1), (40, p)):
                volume += 1
                moment = datetime(2024, 1, day, 9, 0) + timedelta(minutes=minute, seconds=second)
                rows.append(f"{moment:%Y-%m-%d %H:%M:%S},{price},{volume}")
    return "\n".join(rows) + "\n"


@pytest.fixture
def run(write_csv, strategy_module):
    def run(direction):
        data = load_market_data(write_csv(swinging_ticks()))
        engine = BacktestEngine(
            strategy_module.WQibMinute, {"direction": direction}, data, BacktestConfig(history_days=1, pricetick=1.0)
        )
        return engine, build_result(engine.run())

    return run


@pytest.mark.parametrize("direction, opening", [("buy", Direction.LONG), ("sell", Direction.SHORT)])
def test_signals_become_orders_at_the_previous_ticks_price_and_fill_by_the_limit_rule(run, direction, opening):
    engine, result = run(direction)
    messages = [line.message for line in result.logs if line.source == "backtest"]
    assert messages[:3] == ["orvix: 策略初始化 __init__", "orvix: 策略初始化 on_init", "orvix: 策略启动 on_start"]
    assert result.history_bars == 12
    assert "orvix: get_signal BUY" in messages and "orvix: get_signal SELL" in messages

    times = engine.data.ticks.times.astype(datetime).tolist()
    prices = engine.data.ticks.last_price.tolist()
    logged = [float(m.split(": ")[2]) for m in messages if m.startswith("orvix: price_start: ")]
    sent = list(engine.orders.values())
    assert [o.price for o in sent] == logged
    for order in sent:
        # Sent inside the tick that finished a bar, priced from the tick before it.
        assert order.price == prices[times.index(order.datetime) - 1]

    fills = result.fills
    assert len(fills) >= 2
    assert fills[0].direction is opening
    for fill in fills:
        order = engine.orders[fill.orderid]
        assert fill.datetime > order.datetime
        if fill.direction is Direction.LONG:
            assert fill.price == min(order.price, prices[fill.index])
        else:
            assert fill.price == max(order.price, prices[fill.index])
    assert result.summary.round_trips >= 1
    # on_trade kept the strategy's offset in step with the fills.
    closing = fills[-1].direction is not opening
    assert engine.strategy.offset == ("open" if closing else "close")
    assert engine.strategy.pos == fills[-1].pos
    assert messages[-1] == "orvix: 策略停止 on_stop"


def test_a_bad_direction_stops_the_strategy_and_nothing_trades(write_csv, strategy_module):
    data = load_market_data(write_csv(swinging_ticks()))
    result = build_result(
        BacktestEngine(strategy_module.WQibMinute, {"direction": "Buy"}, data, BacktestConfig(history_days=1)).run()
    )
    assert result.started is False
    assert "Error: direction not in 'buy' or 'sell' " in [line.message for line in result.logs]
    assert result.summary.total_trade_count == 0
    assert np.all(result.equity == result.config.capital)
