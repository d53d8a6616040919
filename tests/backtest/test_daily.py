"""The daily mark-to-market table, daily.csv and the statistics drawn from it, on two days checked by hand."""

import csv
import math

import numpy as np
import pytest
from scripted_strategy import ScriptedStrategy
from wq_backtest import BacktestConfig, load_market_data, run_backtest
from wq_backtest.output.result_files import write_daily, write_summary
from wq_backtest.results.daily import COLUMNS

# Day 1: buy 2 sent at 100, filled at 99 (a gap), close 102.
# Day 2: sell 1 sent at 101, filled at 103 (a gap), close 98.
TWO_DAYS = """
    datetime,last_price,volume
    2024-01-02 09:00:00,100.0,1
    2024-01-02 09:00:01,100.0,2
    2024-01-02 09:00:02,99.0,3
    2024-01-02 09:00:03,101.0,4
    2024-01-02 14:59:59,102.0,5
    2024-01-03 09:00:00,101.0,1
    2024-01-03 09:00:01,103.0,2
    2024-01-03 14:59:59,98.0,3
"""
SCRIPT = [[1, "buy", 100.0, 2], [5, "sell", 101.0, 1]]
CONFIG = BacktestConfig(size=10, rate=0.001, slippage=0.5, capital=100_000, history_days=0)

# By hand. Day 1: turnover 99 x 2 x 10; commission 0.1 % of it; slippage 0.5 x 2 x 10;
# trading PnL 2 x (102 - 99) x 10. Day 2: turnover 103 x 10; trading PnL -1 x (98 - 103) x 10;
# holding PnL 2 x (98 - 102) x 10.
B1 = 100_000 + 60 - 1.98 - 10
B2 = B1 + (50 - 80) - 1.03 - 5
DAYS = {
    "close_price": [102.0, 98.0],
    "start_pos": [0.0, 2.0],
    "end_pos": [2.0, 1.0],
    "trade_count": [1, 1],
    "turnover": [1980.0, 1030.0],
    "commission": [1.98, 1.03],
    "slippage": [10.0, 5.0],
    "trading_pnl": [60.0, 50.0],
    "holding_pnl": [0.0, -80.0],
    "total_pnl": [60.0, -30.0],
    "net_pnl": [48.02, -36.03],
    "balance": [B1, B2],
    "return_pct": [math.log(B1 / 100_000) * 100, math.log(B2 / B1) * 100],
    "drawdown": [0.0, B2 - B1],
    "drawdown_pct": [0.0, (B2 - B1) / B1 * 100],
}


@pytest.fixture
def result(write_csv):
    return run_backtest(ScriptedStrategy, {"script": SCRIPT}, load_market_data(write_csv(TWO_DAYS)), CONFIG)


def test_the_daily_table_matches_the_hand_computation(result):
    table = result.daily
    assert [str(d) for d in table.date] == ["2024-01-02", "2024-01-03"]
    for name, values in DAYS.items():
        assert getattr(table, name).tolist() == pytest.approx(values), name
    # The last balance is the tick equity at the last tick: both markings agree at the close.
    assert table.balance[-1] == pytest.approx(result.equity[-1])


def test_the_statistics_match_the_hand_computation(result):
    s = result.summary
    r1, r2 = DAYS["return_pct"]
    total_return = (B2 / 100_000 - 1) * 100
    max_ddpercent = (B2 - B1) / B1 * 100
    std = float(np.std([r1, r2], ddof=1))
    assert (s.total_days, s.profit_days, s.loss_days) == (2, 1, 1)
    assert (s.start_balance, s.end_balance) == (100_000, pytest.approx(100_011.99))
    assert s.total_return_pct == pytest.approx(total_return)
    assert s.annual_return_pct == pytest.approx(total_return / 2 * 240)
    assert (s.max_drawdown, s.max_drawdown_pct) == (pytest.approx(-36.03), pytest.approx(max_ddpercent))
    assert s.max_drawdown_duration_days == 1  # from the peak on 2 January to the trough on the 3rd
    assert (s.total_net_pnl, s.daily_net_pnl) == (pytest.approx(11.99), pytest.approx(5.995))
    assert (s.total_commission, s.daily_commission) == (pytest.approx(3.01), pytest.approx(1.505))
    assert (s.total_slippage, s.daily_slippage) == (pytest.approx(15.0), pytest.approx(7.5))
    assert (s.total_turnover, s.daily_turnover) == (pytest.approx(3010.0), pytest.approx(1505.0))
    assert (s.total_trade_count, s.daily_trade_count) == (2, 1.0)
    assert s.daily_return_pct == pytest.approx((r1 + r2) / 2)
    assert s.return_std_pct == pytest.approx(std)
    assert s.sharpe_ratio == pytest.approx((r1 + r2) / 2 / std * math.sqrt(240))
    assert s.return_drawdown_ratio == pytest.approx(total_return / -max_ddpercent)
    # The tick-level extras stay, named by what they are measured on.
    assert (s.round_trips, s.winning_round_trips, s.rejected_orders) == (1, 1, 0)
    assert s.tick_max_drawdown <= s.max_drawdown


def test_a_loss_from_the_first_day_counts_against_the_starting_capital(write_csv):
    # Short 2 at 100 on day 1, the price rises: day 1 ends below the capital, day 2 lower still.
    ticks = TWO_DAYS.replace("99.0,3", "100.0,3").replace("98.0,3", "104.0,3")
    result = run_backtest(
        ScriptedStrategy, {"script": [[1, "short", 100.0, 2]]}, load_market_data(write_csv(ticks)), CONFIG
    )
    table = result.daily
    assert table.net_pnl.tolist() == pytest.approx([-2 * 2 * 10 - 2.0 - 10, -2 * 2 * 10])
    assert table.drawdown.tolist() == pytest.approx((table.balance - 100_000).tolist())
    assert table.return_pct[0] == pytest.approx(math.log(table.balance[0] / 100_000) * 100)
    assert result.summary.max_drawdown_duration_days == 1  # the first day (at the capital) to the second
    assert result.summary.return_drawdown_ratio < 0


def test_daily_csv_and_summary_json_hold_the_table_and_the_statistics(result, tmp_path):
    import json

    with open(write_daily(result, tmp_path / "daily.csv"), encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0]) == list(COLUMNS)
    assert [r["date"] for r in rows] == ["2024-01-02", "2024-01-03"]
    for name, values in DAYS.items():
        assert [float(r[name]) for r in rows] == pytest.approx(values), name
    summary = json.loads(write_summary(result, tmp_path / "summary.json").read_text(encoding="utf-8"))
    assert summary["fill_rule"] == "last"
    assert summary["max_drawdown_duration_days"] == 1
    assert summary["sharpe_ratio"] == pytest.approx(result.summary.sharpe_ratio)
    assert summary["tick_max_drawdown"] == pytest.approx(result.summary.tick_max_drawdown)


def test_summary_rows_label_every_figure(result):
    rows = result.summary.rows()
    names = [name for name, _, _ in rows]
    assert len(names) == len(set(names))
    assert set(names) == set(vars(result.summary))
    labels = dict((name, label) for name, label, _ in rows)
    assert labels["max_drawdown"] == "max drawdown (daily balance)"
    assert labels["tick_max_drawdown"] == "max drawdown (every tick)"
    text = dict((name, t) for name, _, t in rows)
    assert text["max_drawdown_duration_days"] == "1 days"
    assert text["total_net_pnl"] == "11.99"
