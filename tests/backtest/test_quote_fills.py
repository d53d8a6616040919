"""The quote fill rule on hand-made ticks: buys at the ask, sells at the bid, the last price where there is no quote."""

from datetime import datetime

import pytest
from scripted_strategy import ScriptedStrategy
from wq_backtest import BacktestConfig, BacktestEngine, SettingError, build_result, load_market_data

# Tick n is the n-th line below the header.
QUOTED_TICKS = """
    datetime,last_price,volume,bid_price_1,ask_price_1
    2024-01-02 09:00:00,100.0,1,99.0,101.0
    2024-01-02 09:00:01,100.0,2,99.0,101.0
    2024-01-02 09:00:02,99.0,3,99.0,100.0
    2024-01-02 09:00:03,100.0,4,98.0,99.0
    2024-01-02 09:00:04,100.0,5,99.0,101.0
    2024-01-02 09:00:05,101.0,6,100.0,101.0
    2024-01-02 09:00:06,103.5,7,103.0,104.0
    2024-01-02 09:00:07,104.0,8,103.0,104.0
    2024-01-02 09:00:08,104.5,9,0.0,105.0
    2024-01-02 09:00:09,104.0,10,103.0,104.0
    2024-01-02 09:00:10,101.5,11,0.0,0.0
    2024-01-02 09:00:11,100.5,12,99.0,100.0
"""

# A buy resting at the bid (99, sent at tick 1): the last price touches it at
# tick 2 while the ask is still 100; the ask comes down to it at tick 3, when
# the last price (100) is above it. A sell resting at the ask (101, tick 4):
# the last price reaches it at tick 5 with the bid at 100; the bid gaps
# through it at tick 6. A short at 104 (tick 7) meets a one-sided quote at
# tick 8: the last-price rule, a gap to 104.5. A cover at 101 (tick 9) sees no
# quote and a last price above it at tick 10, then the ask gaps below it at tick 11.
SCRIPT = [[1, "buy", 99.0, 1], [4, "sell", 101.0, 1], [7, "short", 104.0, 1], [9, "cover", 101.0, 1]]


def at(second):
    return datetime(2024, 1, 2, 9, 0, second)


EXPECTED = {
    "quote": [
        ("多", "开", 99.0, at(3)),
        ("空", "平", 103.0, at(6)),
        ("空", "开", 104.5, at(8)),
        ("多", "平", 100.0, at(11)),
    ],
    "last": [
        ("多", "开", 99.0, at(2)),
        ("空", "平", 101.0, at(5)),
        ("空", "开", 104.5, at(8)),
        ("多", "平", 100.5, at(11)),
    ],
}


def run(path, script=SCRIPT, **config):
    engine = BacktestEngine(
        ScriptedStrategy,
        {"script": script},
        load_market_data(path),
        BacktestConfig(history_days=0, size=10, rate=0.0, **config),
    )
    result = build_result(engine.run())
    return engine.strategy, result


@pytest.mark.parametrize("fill, quote_fills", [("quote", 3), ("last", 0), ("auto", 3)])
def test_each_rule_fills_where_and_at_what_it_says(write_csv, fill, quote_fills):
    strategy, result = run(write_csv(QUOTED_TICKS), fill=fill)
    rule = "quote" if fill == "auto" else fill  # the data has quotes
    trades = [(e[1], e[2], e[3], e[5]) for e in strategy.events if e[0] == "on_trade"]
    assert trades == EXPECTED[rule]
    assert [(f.price, f.datetime) for f in result.fills] == [(t[2], t[3]) for t in EXPECTED[rule]]
    assert (result.fill_rule, result.summary.fill_rule, result.summary.quote_fills) == (rule, rule, quote_fills)


def test_the_quote_rule_costs_what_the_spread_costs(write_csv):
    path = write_csv(QUOTED_TICKS)
    quote = run(path, fill="quote")[1].summary.total_net_pnl
    last = run(path, fill="last")[1].summary.total_net_pnl
    # Long 99 -> 103 and short 104.5 -> 100 against 99 -> 101 and 104.5 -> 100.5, times size 10.
    assert (quote, last) == (pytest.approx(85.0), pytest.approx(60.0))


def test_an_order_is_first_tested_on_the_next_tick_under_the_quote_rule(write_csv):
    # Sent at tick 0 with the limit at that tick's ask: tick 0 must not fill it.
    strategy, result = run(write_csv(QUOTED_TICKS), script=[[0, "buy", 101.0, 1], [0, "buy", 100.0, 1]], fill="quote")
    assert [(f.orderid, f.price, f.datetime) for f in result.fills] == [
        ("BACKTEST.1", 101.0, at(1)),  # the ask at tick 1, 101
        ("BACKTEST.2", 100.0, at(2)),  # the ask came down to 100 at tick 2
    ]


def test_a_close_beyond_the_position_is_rejected_under_the_quote_rule(write_csv):
    strategy, result = run(write_csv(QUOTED_TICKS), script=[[1, "buy", 99.0, 1], [4, "sell", 101.0, 2]], fill="quote")
    assert ("on_order", "BACKTEST.2", "REJECTED") in strategy.events
    assert [f.orderid for f in result.fills] == ["BACKTEST.1"]
    assert result.summary.rejected_orders == 1


NO_QUOTES = """
    datetime,last_price,volume
    2024-01-02 09:00:00,100.0,1
    2024-01-02 09:00:01,99.0,2
"""

BARS = """
    datetime,open,high,low,close,volume
    2024-01-02 09:00:00,10,12,9,11,8
"""


@pytest.mark.parametrize("text", [NO_QUOTES, BARS], ids=["ticks without quotes", "bars"])
def test_data_without_quotes_runs_by_the_last_price_and_refuses_the_quote_rule(write_csv, text):
    path = write_csv(text)
    _, result = run(path)
    assert result.fill_rule == "last"
    with pytest.raises(SettingError, match="the quote fill rule needs ticks with a bid and an ask"):
        run(path, fill="quote")


def test_an_unknown_fill_rule_is_refused():
    with pytest.raises(SettingError, match="fill must be one of auto, quote, last, got 'mid'"):
        BacktestConfig(fill="mid")
