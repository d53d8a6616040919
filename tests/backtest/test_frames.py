"""The pandas views of a result (fills, round trips, daily table, statistics), its repr and its figure.

The hand-made ticks of the fill tests: four fills and two round trips whose
prices, costs and PnL are worked out by hand in test_fills.
"""

import dataclasses
import math
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
from hand_made import SCRIPT, TICKS
from scripted_strategy import ScriptedStrategy
from wq_backtest import BacktestConfig, load_market_data, run_backtest

COSTS = dict(size=10, rate=0.001, slippage=0.5, capital=100_000, history_days=0)


def t(second):
    return datetime(2024, 1, 2, 9, 0, second)


@pytest.fixture
def result(write_csv):
    return run_backtest(
        ScriptedStrategy, {"script": SCRIPT}, load_market_data(write_csv(TICKS)), BacktestConfig(**COSTS)
    )


def test_fills_df_has_one_row_per_fill_in_plain_words_and_the_engine_values(result):
    df = result.fills_df
    assert list(df.index) == [0, 1, 2, 3]
    assert df["datetime"].tolist() == [pd.Timestamp(t(s)) for s in (3, 6, 8, 10)]
    assert df["side"].tolist() == ["buy", "sell", "sell", "buy"]
    assert df["effect"].tolist() == ["open", "close", "open", "close"]
    assert df["direction"].tolist() == ["多", "空", "空", "多"]
    assert df["offset"].tolist() == ["开", "平", "开", "平"]
    assert df["price"].tolist() == [101.0, 104.0, 103.0, 99.0]
    assert df["volume"].tolist() == [1, 1, 2, 2]
    assert df["commission"].tolist() == pytest.approx([1.01, 1.04, 2.06, 1.98])
    assert df["slippage"].tolist() == pytest.approx([5.0, 5.0, 10.0, 10.0])
    assert df["position"].tolist() == [1, 0, -2, 0]
    pnl = df["round_trip_pnl"].tolist()
    assert math.isnan(pnl[0]) and math.isnan(pnl[2])
    assert pnl[1::2] == pytest.approx([17.95, 55.96])
    assert df["cash"].tolist() == pytest.approx([f.cash for f in result.fills])


def test_round_trips_df_gives_entry_exit_duration_pnl_return_and_costs(result):
    df = result.round_trips_df
    assert df["entry_time"].tolist() == [pd.Timestamp(t(3)), pd.Timestamp(t(8))]
    assert df["exit_time"].tolist() == [pd.Timestamp(t(6)), pd.Timestamp(t(10))]
    assert df["duration"].tolist() == [pd.Timedelta(seconds=3), pd.Timedelta(seconds=2)]
    assert df["side"].tolist() == ["long", "short"]
    assert df["volume"].tolist() == [1, 2]
    assert (df["entry_price"].tolist(), df["exit_price"].tolist()) == ([101.0, 103.0], [104.0, 99.0])
    # costs: both fills' commission and slippage for the trip's volume; pnl = gross - costs
    assert df["costs"].tolist() == pytest.approx([1.01 + 5 + 1.04 + 5, 2.06 + 10 + 1.98 + 10])
    assert df["pnl"].tolist() == pytest.approx([17.95, 55.96])
    assert df["return_pct"].tolist() == pytest.approx([(104 / 101 - 1) * 100, (1 - 99 / 103) * 100])
    assert (df["entry_fill"].tolist(), df["exit_fill"].tolist()) == ([0, 2], [1, 3])
    # The record's own list stays as it was.
    assert [trip.pnl for trip in result.round_trips] == pytest.approx([17.95, 55.96])


def test_a_lot_closed_in_two_parts_is_two_round_trips_sharing_the_entry_costs(write_csv):
    script = [[1, "buy", 101.0, 2], [4, "sell", 103.0, 1], [7, "sell", 103.0, 1]]
    df = run_backtest(
        ScriptedStrategy, {"script": script}, load_market_data(write_csv(TICKS)), BacktestConfig(**COSTS)
    ).round_trips_df
    assert df["volume"].tolist() == [1, 1]
    assert df["entry_time"].tolist() == [pd.Timestamp(t(3))] * 2
    entry_cost_per_unit = (101 * 2 * 10 * 0.001 + 0.5 * 2 * 10) / 2
    exit_costs = [104 * 10 * 0.001 + 5, 103 * 10 * 0.001 + 5]
    assert df["costs"].tolist() == pytest.approx([entry_cost_per_unit + c for c in exit_costs])
    assert df["duration"].tolist() == [pd.Timedelta(seconds=3), pd.Timedelta(seconds=5)]


def test_daily_df_and_equity_df_are_the_record_indexed_by_time(result):
    daily = result.daily_df
    assert isinstance(daily.index, pd.DatetimeIndex) and daily.index.name == "date"
    assert daily.index.tolist() == [pd.Timestamp("2024-01-02")]
    for name in ("close_price", "net_pnl", "balance", "return_pct", "drawdown", "drawdown_pct", "trade_count"):
        assert daily[name].tolist() == getattr(result.daily, name).tolist(), name
    equity = result.equity_df
    assert len(equity) == result.ticks == 12
    assert equity.index[0] == pd.Timestamp(t(0)) and equity.index[-1] == pd.Timestamp(t(11))
    assert equity["equity"].tolist() == result.equity.tolist()
    assert equity["price"].tolist() == result.prices.tolist()
    assert (equity["drawdown"] <= 0).all()
    assert equity["drawdown"].min() == pytest.approx(result.summary.tick_max_drawdown)
    assert equity["drawdown_pct"].min() == pytest.approx(result.summary.tick_max_drawdown_pct)


def test_stats_is_a_series_of_every_summary_figure(result):
    stats = result.stats
    assert isinstance(stats, pd.Series)
    assert list(stats.index) == [f.name for f in dataclasses.fields(result.summary)]
    assert stats["total_net_pnl"] == pytest.approx(73.91)
    assert stats["win_rate_pct"] == 100.0
    assert stats["round_trips"] == 2
    assert stats["sharpe_ratio"] is None


def test_an_empty_run_gives_empty_frames_with_their_columns(write_csv):
    result = run_backtest(ScriptedStrategy, {"script": []}, load_market_data(write_csv(TICKS)), BacktestConfig(**COSTS))
    fills, trips = result.fills_df, result.round_trips_df
    assert len(fills) == 0 and "side" in fills.columns and "effect" in fills.columns
    assert len(trips) == 0 and {"entry_time", "duration", "return_pct", "costs"} <= set(trips.columns)
    assert len(result.daily_df) == 1


def test_repr_is_one_short_line_with_the_key_figures(result):
    text = repr(result)
    assert "\n" not in text and len(text) < 400
    assert text.startswith("<BacktestResult backtest on SIM.LOCAL 2024-01-02 09:00:00")
    assert "4 fills" in text and "total_net_pnl=73.91" in text and "win_rate_pct=100.00" in text


def test_notebook_html_shows_the_key_figures_and_a_small_equity_chart(result):
    page = result._repr_html_()
    assert "<svg" in page and "<polyline" in page
    assert "total_net_pnl" in page and "73.91" in page
    assert len(page) < 20_000
    # A warning the run carries is shown too (one day of test period is short).
    assert "warning:" in page and "1 trading day" in page


def test_plot_gives_the_reports_figure_with_price_fills_balance_and_drawdown(result):
    import plotly.graph_objects as go

    fig = result.plot()
    assert isinstance(fig, go.Figure)
    names = [trace.name for trace in fig.data]
    assert "last price" in names and "balance" in names and "drawdown" in names
    marks = [trace for trace in fig.data if trace.name and trace.name.startswith(("buy:", "sell:"))]
    assert sum(len(trace.x) for trace in marks) == 4  # every fill marked
    balance = next(trace for trace in fig.data if trace.name == "balance")
    assert np.asarray(balance.y, dtype=float).max() == pytest.approx(result.equity.max())
