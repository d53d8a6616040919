"""The order in which a strategy hears of its orders, its trades, its position and the tick.

Within one tick: first the notices of orders sent or cancelled before it, and the fills it
causes (on_order, then on_trade, with strategy.pos already holding the new position), in the
order the orders were sent; then on_tick. What a callback sends or cancels is heard of on
the next tick.
"""

import pytest
from hand_made import TICKS
from orvan_ctastrategy.qmr import CtaTemplate
from wq_backtest import BacktestConfig, BacktestEngine, build_result, load_market_data


class EventLog(CtaTemplate):
    """Records each callback with the tick it came in and strategy.pos at that moment.

    ``plan`` maps a moment to what to do then: "tick N" (in on_tick of tick N), "order ID STATUS"
    (in on_order), "trade ID" (in on_trade); each action is [operation, price, volume], or
    ["cancel", ID] / ["cancel_all"].
    """

    author = "tests"
    plan = {}
    parameters = ["plan"]
    variables = []

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        super().__init__(cta_engine, strategy_name, vt_symbol, setting)
        self.seen = []
        self.ticks = 0
        self.ids = {}  # vt_orderid -> the order's letter, in the order sent

    def on_init(self):
        pass

    def on_start(self):
        self.trading = True

    def on_stop(self):
        self.seen.append(("stop", self.ticks, self.pos))

    def on_tick(self, tick):
        self.seen.append(("tick", self.ticks, self.pos))
        self._act(f"tick {self.ticks}")
        self.ticks += 1

    def on_order(self, order):
        name = self.ids[order.vt_orderid]
        self.seen.append(("order", self.ticks, name, order.status.name, self.pos))
        self._act(f"order {name} {order.status.name}")

    def on_trade(self, trade):
        name = self.ids[trade.vt_orderid]
        self.seen.append(("trade", self.ticks, name, trade.price, trade.volume, self.pos))
        self._act(f"trade {name}")

    def _act(self, moment):
        for action in self.plan.get(moment, []):
            if action[0] == "cancel_all":
                self.cancel_all()
            elif action[0] == "cancel":
                self.cancel_order(next(k for k, v in self.ids.items() if v == action[1]))
            else:
                operation, price, volume = action
                for vt_orderid in getattr(self, operation)(price, volume):
                    self.ids[vt_orderid] = chr(ord("A") + len(self.ids))


# On the hand-made ticks (last prices 100, 101, 101.5, 101, 102, 102.5, 104, 103, 103, 101, 99,
# 99), by the last-price rule:
# A buy 101 sent at tick 1 fills at tick 3; B closes what is not held and is rejected when sent;
# C is sent from A's first notice and cancelled from D's; D is sent from A's trade and gapped
# through at tick 6; E is sent and cancelled inside tick 7, so its first notice says cancelled;
# F never reaches its limit.
PLAN = {
    "tick 1": [["buy", 101.0, 1], ["sell", 105.0, 1]],
    "order A NOTTRADED": [["buy", 95.0, 1]],
    "trade A": [["sell", 103.0, 1]],
    "order D NOTTRADED": [["cancel", "C"]],
    "tick 7": [["short", 103.0, 2], ["cancel_all"]],
    "tick 9": [["short", 101.0, 2]],
}

EXPECTED = [
    ("tick", 0, 0),
    ("tick", 1, 0),
    ("order", 2, "A", "NOTTRADED", 0),
    ("order", 2, "B", "REJECTED", 0),
    ("tick", 2, 0),
    ("order", 3, "A", "ALLTRADED", 1),
    ("trade", 3, "A", 101.0, 1, 1),
    ("order", 3, "C", "NOTTRADED", 1),
    ("tick", 3, 1),
    ("order", 4, "D", "NOTTRADED", 1),
    ("tick", 4, 1),
    ("order", 5, "C", "CANCELLED", 1),
    ("tick", 5, 1),
    ("order", 6, "D", "ALLTRADED", 0),
    ("trade", 6, "D", 104.0, 1, 0),
    ("tick", 6, 0),
    ("tick", 7, 0),
    ("order", 8, "E", "CANCELLED", 0),
    ("tick", 8, 0),
    ("tick", 9, 0),
    ("order", 10, "F", "NOTTRADED", 0),
    ("tick", 10, 0),
    ("tick", 11, 0),
    ("stop", 12, 0),
]


@pytest.fixture
def run(write_csv):
    data = load_market_data(write_csv(TICKS))
    engine = BacktestEngine(EventLog, {"plan": PLAN}, data, BacktestConfig(history_days=0, fill="last"))
    result = build_result(engine.run())
    return engine, result


def test_callbacks_and_position_changes_come_in_order_within_each_tick(run):
    engine, _ = run
    assert engine.strategy.seen == EXPECTED


def test_the_record_agrees_with_what_the_strategy_heard(run):
    engine, result = run
    heard = [(e[2], e[3]) for e in engine.strategy.seen if e[0] == "trade"]
    assert [(engine.strategy.ids[f.orderid], f.price) for f in result.fills] == heard
    assert [f.pos for f in result.fills] == [e[5] for e in engine.strategy.seen if e[0] == "trade"]
    assert result.summary.rejected_orders == 1
    assert result.summary.end_position == engine.strategy.pos == 0
