"""The five callbacks measured, whatever the host: what each call must do, and the measured loops.

A host's case module binds each row to a prepare function that builds a
strategy in the state the row needs plus the arguments of `n` calls, all
outside the measured region; the loop is the measured region. `expect` lists
the operations every call must make (orders sent, log lines, put_event), and
the host's check_case holds each row to it before anything is timed.
"""

VT_SYMBOL = "IF2401.CFFEX"


def loop_tick(s, args):
    for a in args:
        s.on_tick(a)


def loop_bar(s, args):
    for a in args:
        s.on_bar(a)


def loop_trade(s, args):
    for a in args:
        s.on_trade(a)


def loop_start_stop(s, args):
    for _ in args:
        s.on_start()
        s.on_stop()


class Row:
    def __init__(self, key, name, loop, expect):
        self.key, self.name, self.loop, self.expect = key, name, loop, expect


ROWS = (
    Row("tick_no_bar", "on_tick, no bar", loop_tick, {"send_order": 0, "put_event": 0, "write_log": 0}),
    # Per call: the get_signal line, the price line and the OK line; one order; one put_event.
    Row(
        "tick_bar_order", "on_tick, bar + signal + order", loop_tick, {"send_order": 1, "put_event": 1, "write_log": 3}
    ),
    Row("bar_no_signal", "on_bar, no signal", loop_bar, {"send_order": 0, "put_event": 1, "write_log": 0}),
    Row("trade", "on_trade", loop_trade, {"send_order": 0, "put_event": 1, "write_log": 0}),
    Row("start_stop", "on_start + on_stop", loop_start_stop, {"send_order": 0, "put_event": 2, "write_log": 2}),
)


# (wall-clock calls, callgrind calls) per row and host. With nothing underneath every row is cheap;
# on the stand-in host a finished bar costs tens of microseconds.
CALLS = {
    "null": {
        "tick_no_bar": (100_000, 5_000),
        "tick_bar_order": (50_000, 2_000),
        "bar_no_signal": (50_000, 2_000),
        "trade": (100_000, 5_000),
        "start_stop": (50_000, 2_000),
    },
    "standin": {
        "tick_no_bar": (50_000, 2_000),
        "tick_bar_order": (4_000, 200),
        "bar_no_signal": (10_000, 300),
        "trade": (100_000, 5_000),
        "start_stop": (50_000, 2_000),
    },
}


class Case:
    """One row on one host: how to prepare it, how many calls to time and to count."""

    def __init__(self, host, row, prepare, engine, wall_calls, callgrind_calls):
        self.host, self.key, self.name = host, row.key, row.name
        self.loop, self.expect = row.loop, row.expect
        self.prepare_with, self.engine = prepare, engine
        self.wall_calls, self.callgrind_calls = wall_calls, callgrind_calls

    def prepare(self, mod, n):
        return self.prepare_with(mod, self.engine(), n)


def bind(host, prepares, engine):
    """The host's cases in row order, `prepares` keyed by row."""
    return tuple(Case(host, row, prepares[row.key], engine, *CALLS[host][row.key]) for row in ROWS)


def started(mod, engine, setting=None):
    strategy = mod.WQibMinute(engine, "bench", VT_SYMBOL, dict(setting or {}))
    strategy.on_init()
    strategy.on_start()
    return strategy
