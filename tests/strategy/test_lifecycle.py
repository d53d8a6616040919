"""on_init, on_start and on_stop: log lines, the start checks and the running/idle fields."""

import pytest
from orvan_ctastrategy.qmr import Direction
from strategy_support import (
    DIRECTION_ERROR_LINE,
    OFFSET_ERROR_LINE,
    ON_INIT_LINE,
    PUT_EVENT,
    START_LINE,
    STOP_LINE,
    make_trade,
)


def state(s):
    return (s.trading, s.grid_ready, s.go_ready)


RUNNING = (True, True, "Done")
IDLE = (False, False, "Waiting")


@pytest.fixture
def built(make_strategy, engine):
    def built(setting=None, cls=None):
        s = make_strategy(setting, cls)
        engine.clear()
        return s

    return built


@pytest.mark.parametrize("direction", ["buy", "sell"])
@pytest.mark.parametrize("offset", ["open", "close"])
def test_start_with_valid_parameters_runs(built, engine, direction, offset):
    s = built({"direction": direction, "offset": offset})

    s.on_start()

    assert engine.calls == [START_LINE, PUT_EVENT]
    assert engine.callers == [s, s]
    assert state(s) == RUNNING
    assert s.trading is True and s.grid_ready is True


BAD_DIRECTIONS = ["Buy", "SELL", "buy ", " sell", "", None, 1, b"buy", "买"]


@pytest.mark.parametrize("direction", BAD_DIRECTIONS)
@pytest.mark.parametrize("offset", ["open", "Open"])
def test_start_with_bad_direction_stops_without_looking_at_offset(built, engine, direction, offset):
    s = built({"direction": direction, "offset": offset})

    s.on_start()

    assert engine.calls == [START_LINE, DIRECTION_ERROR_LINE, STOP_LINE, PUT_EVENT]
    assert state(s) == IDLE


@pytest.mark.parametrize("offset", ["Open", "CLOSE", "close ", "", None, 0, "开"])
def test_start_with_bad_offset_stops(built, engine, offset):
    s = built({"direction": "sell", "offset": offset})

    s.on_start()

    assert engine.calls == [START_LINE, OFFSET_ERROR_LINE, STOP_LINE, PUT_EVENT]
    assert state(s) == IDLE


def test_failed_restart_leaves_a_running_strategy_idle(built, engine):
    s = built()
    s.on_start()
    s.direction = "Sell"
    engine.clear()

    s.on_start()

    assert engine.calls == [START_LINE, DIRECTION_ERROR_LINE, STOP_LINE, PUT_EVENT]
    assert state(s) == IDLE


@pytest.mark.parametrize("started", [False, True])
def test_stop_goes_idle_whether_or_not_started(built, engine, started):
    s = built()
    if started:
        s.on_start()
        engine.clear()

    s.on_stop()

    assert engine.calls == [STOP_LINE, PUT_EVENT]
    assert state(s) == IDLE
    assert s.trading is False and s.grid_ready is False
    assert "go_ready" in vars(s)


def test_init_loads_three_days_each_time_and_touches_no_state(built, engine):
    s = built()

    s.on_init()
    s.on_init()

    assert engine.calls == [ON_INIT_LINE, ("load_bar", 3)] * 2
    assert all(type(call[1]) is int for call in engine.calls if call[0] == "load_bar")
    assert engine.callers == [s] * 4
    assert (s.trading, s.grid_ready) == (False, False)
    assert "go_ready" not in vars(s)


def test_start_leaves_the_class_and_other_instances_waiting(built, strategy_module):
    started = built()
    other = built()

    started.on_start()

    assert started.go_ready == "Done"
    assert other.go_ready == "Waiting"
    assert strategy_module.WQibMinute.go_ready == "Waiting"


def test_offset_written_by_a_fill_is_accepted_by_the_next_start(built, engine):
    s = built({"direction": "buy", "offset": "open"})
    s.on_trade(make_trade(Direction.LONG))
    assert s.offset == "close"
    engine.clear()

    s.on_start()

    assert engine.calls == [START_LINE, PUT_EVENT]
    assert state(s) == RUNNING


@pytest.mark.parametrize(
    "setting, error_line",
    [({"direction": "hold"}, DIRECTION_ERROR_LINE), ({"offset": "hold"}, OFFSET_ERROR_LINE)],
    ids=["direction", "offset"],
)
def test_start_stops_through_an_overriding_on_stop(built, engine, strategy_module, setting, error_line):
    class Subclassed(strategy_module.WQibMinute):
        def on_stop(self):
            self.stops = getattr(self, "stops", 0) + 1

    s = built(setting, cls=Subclassed)

    s.on_start()

    assert s.stops == 1
    assert engine.calls == [START_LINE, error_line]
    assert (s.trading, s.grid_ready) == (False, False)
