"""Records as strategies and the backtester build and read them."""

from datetime import datetime

import pytest
from orvan_ctastrategy.qmr import BarData, Direction, Exchange, Interval, Offset, OrderData, Status, TickData, TradeData

DT = datetime(2024, 3, 5, 9, 30)


@pytest.mark.parametrize(
    "record, vt_symbol",
    [
        (TickData("IB2406", Exchange.CFFEX, DT), "IB2406.CFFEX"),
        (BarData("IB2406", Exchange.LOCAL, DT), "IB2406.LOCAL"),
        (TradeData("IB2406", Exchange.SHFE, "o1", "t1", Direction.SHORT, Offset.CLOSE, 3.0, 1.0, DT), "IB2406.SHFE"),
        (OrderData("IB2406", Exchange.DCE, "o1"), "IB2406.DCE"),
    ],
)
def test_records_build_positionally_and_name_their_instrument(record, vt_symbol):
    assert record.vt_symbol == vt_symbol
    assert record.symbol == "IB2406"


def test_tick_defaults_and_field_equality():
    tick = TickData("IB2406", Exchange.LOCAL, DT)
    assert (tick.volume, tick.last_price, tick.bid_price_1, tick.ask_price_1, tick.gateway_name) == (
        0.0,
        0.0,
        0.0,
        0.0,
        "",
    )
    assert tick == TickData("IB2406", Exchange.LOCAL, DT)
    assert tick != TickData("IB2406", Exchange.LOCAL, DT, last_price=1.0)


def test_bar_defaults_to_minute_interval():
    assert BarData("IB2406", Exchange.LOCAL, DT).interval is Interval.MINUTE


def test_trade_direction_value_reads_as_long_or_short():
    trades = [TradeData("IB2406", Exchange.LOCAL, "o", "t", direction=d) for d in (Direction.LONG, Direction.SHORT)]
    assert [t.direction.value for t in trades] == ["多", "空"]


@pytest.mark.parametrize(
    "status, active",
    [(Status.SUBMITTING, True), (Status.PARTTRADED, True), (Status.ALLTRADED, False), (Status.CANCELLED, False)],
)
def test_order_activity_follows_status(status, active):
    assert OrderData("IB2406", Exchange.LOCAL, "o1", status=status).is_active() is active
