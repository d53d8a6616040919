"""A strategy callback that raises ends the run with a StrategyError naming the callback and the event time."""

from datetime import datetime

import pytest
from hand_made import TICKS
from scripted_strategy import ScriptedStrategy
from wq_backtest import BacktestConfig, BacktestError, StrategyError, load_market_data, run_backtest

HISTORY_AND_TEST = """
    datetime,last_price,volume
    2024-01-02 09:00:05,10.0,5
    2024-01-02 09:01:10,11.0,12
""" + TICKS.split("\n", 2)[2].replace("2024-01-02", "2024-01-03")


def at(second):
    return datetime(2024, 1, 3, 9, 0, second)


class Failing(ScriptedStrategy):
    """Raises ZeroDivisionError from the callback named by `fail_in`, the `fail_at`-th time it is called."""

    fail_in = ""
    fail_at = 1
    parameters = ScriptedStrategy.parameters + ["fail_in", "fail_at"]

    def __init__(self, *args):
        super().__init__(*args)
        self.seen = {}
        self._maybe_fail("__init__")

    def _maybe_fail(self, name):
        self.seen[name] = self.seen.get(name, 0) + 1
        if name == self.fail_in and self.seen[name] == self.fail_at:
            1 / 0

    def on_init(self):
        self._maybe_fail("on_init")
        super().on_init()

    def on_start(self):
        self._maybe_fail("on_start")
        super().on_start()

    def on_bar(self, bar):
        self._maybe_fail("on_bar")
        super().on_bar(bar)

    def on_tick(self, tick):
        super().on_tick(tick)
        self._maybe_fail("on_tick")

    def on_order(self, order):
        super().on_order(order)
        self._maybe_fail("on_order")

    def on_trade(self, trade):
        super().on_trade(trade)
        self._maybe_fail("on_trade")

    def on_stop(self):
        self._maybe_fail("on_stop")
        super().on_stop()


@pytest.mark.parametrize(
    "callback, fail_at, moment",
    [
        ("__init__", 1, datetime(2024, 1, 2, 9, 0, 5)),  # building the strategy from its setting
        ("on_init", 1, datetime(2024, 1, 2, 9, 0, 5)),  # before any event: the data's first moment
        ("on_bar", 2, datetime(2024, 1, 2, 9, 1)),  # the second history bar, under load_bar under on_init
        ("on_start", 1, at(0)),  # the start of the test period
        ("on_tick", 4, at(3)),
        ("on_order", 1, at(2)),  # the notice of the buy sent at tick 1
        ("on_trade", 1, at(3)),  # the buy's fill
        ("on_stop", 1, at(11)),  # the last tick
    ],
)
def test_the_error_names_the_callback_and_the_time(write_csv, callback, fail_at, moment):
    data = load_market_data(write_csv(HISTORY_AND_TEST))
    setting = {"script": [[1, "buy", 101.0, 1]], "history_days": 1, "fail_in": callback, "fail_at": fail_at}
    with pytest.raises(StrategyError) as caught:
        run_backtest(Failing, setting, data, BacktestConfig(history_days=1))
    error = caught.value
    assert (error.callback, error.moment) == (callback, moment)
    assert isinstance(error.original, ZeroDivisionError)
    assert error.__cause__ is error.original
    assert (
        str(error) == f"{callback} at {moment.isoformat(sep=' ', timespec='milliseconds')}: "
        "ZeroDivisionError: division by zero"
    )
    assert not isinstance(error, BacktestError)


class StopOrderStrategy(ScriptedStrategy):
    """Sends a stop order at its first tick; catches the engine's refusal when `catch` is set."""

    catch = 0
    parameters = ScriptedStrategy.parameters + ["catch"]

    def on_tick(self, tick):
        super().on_tick(tick)
        if self.ticks_seen == 1:
            try:
                self.buy(tick.last_price, 1, stop=True)
            except BacktestError as exc:
                self.write_log(f"refused: {exc}")
                if not self.catch:
                    raise


def test_the_engines_own_errors_reach_the_strategy_and_the_caller_unchanged(write_csv):
    data = load_market_data(write_csv(TICKS))
    config = BacktestConfig(history_days=0)
    result = run_backtest(StopOrderStrategy, {"catch": 1}, data, config)
    assert [line.message for line in result.logs] == ["refused: stop orders are not supported by this backtester"]
    with pytest.raises(BacktestError, match="^stop orders are not supported by this backtester$"):
        run_backtest(StopOrderStrategy, {}, data, config)
