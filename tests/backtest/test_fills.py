"""Order matching, fills, position and money on a tick file small enough to check by hand."""

import math
from datetime import datetime

import pytest
from hand_made import SCRIPT, TICKS
from scripted_strategy import ScriptedStrategy
from wq_backtest import BacktestConfig, BacktestEngine, build_result, load_market_data

COSTS = dict(size=10, rate=0.001, slippage=0.5, capital=100_000, history_days=0)


def t(second):
    return datetime(2024, 1, 2, 9, 0, second)


def run_script(write_csv, script, strategy_class=ScriptedStrategy):
    """(the strategy as the run left it, the result) of script on the hand-made ticks."""
    data = load_market_data(write_csv(TICKS))
    engine = BacktestEngine(strategy_class, {"script": script}, data, BacktestConfig(**COSTS))
    result = build_result(engine.run())
    return engine.strategy, result


@pytest.fixture
def run(write_csv):
    return run_script(write_csv, SCRIPT)


@pytest.fixture
def result(run):
    return run[1]


@pytest.fixture
def strategy(run):
    return run[0]


def test_each_order_fills_once_at_the_limit_or_the_better_gap_price(strategy, result):
    assert result.fill_rule == "last"  # the ticks carry no quote
    trades = [e[1:] for e in strategy.events if e[0] == "on_trade"]
    # direction, offset, price, volume, time, strategy.pos as on_trade saw it
    assert trades == [
        ("多", "开", 101.0, 1, t(3), 1),
        ("空", "平", 104.0, 1, t(6), 0),
        ("空", "开", 103.0, 2, t(8), -2),
        ("多", "平", 99.0, 2, t(10), 0),
    ]


def test_money_matches_the_hand_computation(result):
    s = result.summary
    # commission 0.1 % of turnover: 1.01 + 1.04 + 2.06 + 1.98; slippage 0.5 x volume x 10
    assert s.total_commission == pytest.approx(6.09)
    assert s.total_slippage == pytest.approx(30.0)
    # (104 - 101) x 10 - 1.01 - 1.04 - 10  and  (103 - 99) x 2 x 10 - 2.06 - 1.98 - 20
    assert [trip.pnl for trip in result.round_trips] == pytest.approx([17.95, 55.96])
    assert s.total_net_pnl == pytest.approx(73.91)
    assert s.end_balance == pytest.approx(100_073.91)
    assert (s.total_trade_count, s.round_trips, s.winning_round_trips, s.win_rate_pct) == (4, 2, 2, 100.0)
    assert s.end_position == 0
    # The deepest fall: from 100017.95 after the sell to 100005.89 once short 2 at 103.
    assert s.tick_max_drawdown == pytest.approx(-12.06)
    assert s.tick_max_drawdown_pct == pytest.approx(-12.06 / 100_017.95 * 100)
    assert s.sharpe_ratio is None  # one day gives no spread of daily returns
    # One day, marked at its close, ends where the ticks end: no daily drawdown.
    assert (s.total_days, s.profit_days, s.max_drawdown, s.max_drawdown_duration_days) == (1, 1, 0.0, 0)


def test_equity_is_marked_at_every_tick(result):
    expected = [
        100_000,
        100_000,
        100_000,
        99_993.99,
        100_003.99,
        100_008.99,
        100_017.95,
        100_017.95,
        100_005.89,
        100_045.89,
        100_073.91,
        100_073.91,
    ]
    assert result.equity.tolist() == pytest.approx(expected)


def test_order_notices_precede_the_fill_and_come_at_a_later_tick(strategy):
    events = strategy.events
    first = events.index(("on_order", "BACKTEST.1", "NOTTRADED"))
    assert events[first - 1][:2] == ("on_tick", 1)
    assert events[first + 1 : first + 2] == [("on_tick", 2, t(2), 101.5)]
    filled = events.index(("on_order", "BACKTEST.1", "ALLTRADED"))
    assert events[filled + 1][0] == "on_trade"
    assert events[filled + 2] == ("on_tick", 3, t(3), 101.0)


def test_engine_answers_the_strategy(strategy, result):
    assert strategy.order_ids == [["BACKTEST.1"], ["BACKTEST.2"], ["BACKTEST.3"], ["BACKTEST.4"]]
    assert [o.vt_orderid for o in result.orders] == ["BACKTEST.1", "BACKTEST.2", "BACKTEST.3", "BACKTEST.4"]
    assert result.strategy_events == 4
    assert strategy.get_pricetick() == 1.0
    # Each log line carries the time of the tick that caused it.
    assert [(line.datetime, line.message) for line in result.logs] == [
        (t(1), "buy 101.0 x 1"),
        (t(4), "sell 103.0 x 1"),
        (t(7), "short 103.0 x 2"),
        (t(9), "cover 102.0 x 2"),
    ]


def test_a_close_beyond_the_position_is_rejected(write_csv):
    script = [[1, "buy", 101.0, 1], [4, "sell", 103.0, 2], [5, "sell", 104.0, 1], [5, "cover", 90.0, 1]]
    strategy, result = run_script(write_csv, script)
    events = strategy.events
    assert ("on_order", "BACKTEST.2", "REJECTED") in events  # sell 2 with 1 held
    assert ("on_order", "BACKTEST.4", "REJECTED") in events  # cover with no short position
    trades = [e[1:4] for e in events if e[0] == "on_trade"]
    assert trades == [("多", "开", 101.0), ("空", "平", 104.0)]
    assert result.summary.rejected_orders == 2
    assert sum("rejected" in line.message for line in result.logs) == 2


def test_a_cancelled_order_is_reported_and_never_fills(write_csv):
    script = [[1, "buy", 100.5, 1], [2, "cancel_all", None, None], [4, "short", 103.0, 1]]
    strategy, result = run_script(write_csv, script)
    events = strategy.events
    cancelled = events.index(("on_order", "BACKTEST.1", "CANCELLED"))
    assert events[cancelled + 1][:2] == ("on_tick", 3)  # told at the next tick, before the strategy sees it
    # Tick 10 trades at 99, below the cancelled buy's limit; only the short fills.
    assert [e[1:4] for e in events if e[0] == "on_trade"] == [("空", "开", 104.0)]


def test_orders_sent_before_start_are_dropped_by_the_template(write_csv):
    class Lazy(ScriptedStrategy):
        def on_start(self):
            self.events.append(("on_start",))  # never sets trading

    strategy, result = run_script(write_csv, SCRIPT, Lazy)
    assert strategy.order_ids == [[], [], [], []]
    assert result.summary.total_trade_count == 0
    assert result.started is False
    assert math.isclose(result.summary.total_net_pnl, 0.0)
