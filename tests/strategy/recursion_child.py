"""Child process of test_deep_recursion: a host or a subclass that calls the strategy back from inside
one of its own calls, with no end, until RecursionError.

    python recursion_child.py IMPLEMENTATION SHAPE LIMIT STACK_SIZE

IMPLEMENTATION is "module" or "twin", SHAPE a key of SHAPES, LIMIT the recursion limit set before
the recursion starts, STACK_SIZE 0 to recurse on the main thread or the stack size in bytes of a
thread started for it. Prints one JSON line: the exception caught (type name and text) and how many
rounds the recursion made, for a first run and for a second one on the same strategy (so a count or
a stack check left wrong by the first shows up in the second), and whether a plain call afterwards
still works. A crash ends the process with a signal instead.
"""

import importlib
import json
import sys
import threading
from pathlib import Path

from orvan_ctastrategy.qmr import Direction
from strategy_support import VT_SYMBOL, make_bar, make_tick, make_trade, minute

sys.path.insert(0, str(Path(__file__).parent.parent / "twin"))
MODULES = {"module": "wq_minute_ib", "twin": "wq_minute_ib_twin"}

# Who calls back, from where, and which method it calls.
SHAPES = {
    "engine-write_log": "the engine's write_log calls strategy.on_init(), which writes a log line first",
    "engine-keywords": "the engine's put_strategy_event calls strategy.on_bar(bar=bar), which ends with put_event",
    "override-put_event": "a subclass's put_event calls self.on_trade(trade), which ends with put_event",
    "override-bar-generator": "a subclass's put_event hands on_tick the next minute's tick: the host's bar "
    "generator finishes a bar and calls on_bar, which ends with put_event",
}


class Engine:
    """The engine operations a strategy calls; `echo`, when set, is called back from `operation`."""

    def __init__(self):
        self.echo = None
        self.operation = None

    def _maybe_echo(self, operation, strategy):
        if self.echo is not None and operation == self.operation:
            self.echo(strategy)

    def write_log(self, msg, strategy):
        self._maybe_echo("write_log", strategy)

    def put_strategy_event(self, strategy):
        self._maybe_echo("put_event", strategy)

    def load_bar(self, vt_symbol, days, interval, callback, use_database):
        pass

    def get_pricetick(self, strategy):
        return 0.5

    def send_order(self, strategy, direction, offset, price, volume, stop, lock):
        return ["ORD.1"]


def fill_window(strategy):
    """Started, a tick stored and the window full: every later bar runs the whole bar path."""
    strategy.on_start()
    strategy.on_tick(make_tick(12.0))
    for n in range(strategy.am.size):
        strategy.on_bar(make_bar(10.0 + n, minute(n)))


class Recursion:
    """Builds a strategy whose next `start()` comes back into it until something stops it."""

    def __init__(self, module, shape):
        self.engine = Engine()
        self.rounds = 0
        self.shape = shape
        base = module.WQibMinute
        recursion = self

        class Overriding(base):
            # An override of a template operation that calls the strategy again.
            def put_event(self):
                if recursion.armed:
                    recursion.rounds += 1
                    recursion.again(self)
                else:
                    super().put_event()

        self.armed = False
        self.strategy = (Overriding if shape.startswith("override") else base)(self.engine, "deep", VT_SYMBOL, {})
        if shape in ("override-bar-generator", "engine-keywords"):
            fill_window(self.strategy)
        self.minute = 100
        self.trade = make_trade(Direction.LONG)
        self.bar = make_bar(10.0, minute(60))
        if shape.startswith("engine"):
            self.engine.operation = "write_log" if shape == "engine-write_log" else "put_event"
            self.engine.echo = self._count_and_again

    def _count_and_again(self, strategy):
        if self.armed:
            self.rounds += 1
            self.again(strategy)

    def again(self, strategy):
        if self.shape == "engine-write_log":
            strategy.on_init()  # its first step writes a log line
        elif self.shape == "engine-keywords":
            strategy.on_bar(bar=self.bar)  # a bar ends with put_event
        elif self.shape == "override-put_event":
            strategy.on_trade(self.trade)  # a fill ends with put_event
        else:
            # A tick of the next minute: the host's bar generator finishes a bar and calls on_bar.
            self.minute += 1
            strategy.on_tick(make_tick(12.0, minute(self.minute)))

    def run(self):
        """Rounds made and the exception that ended them, as (type name, text), or None."""
        self.rounds = 0
        self.armed = True
        try:
            self.again(self.strategy)
            caught = None
        except Exception as exc:  # reported, the test decides
            caught = (type(exc).__name__, str(exc))
        finally:
            self.armed = False
        return self.rounds, caught

    def plain_call(self):
        try:
            self.again(self.strategy)
        except Exception as exc:
            return type(exc).__name__
        return "ok"


def main():
    implementation, shape, limit, stack_size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    module = importlib.import_module(MODULES[implementation])
    report = {}

    def body():
        recursion = Recursion(module, shape)
        sys.setrecursionlimit(limit)
        report["rounds"], report["caught"] = recursion.run()
        report["rounds_again"], report["caught_again"] = recursion.run()
        report["plain_call"] = recursion.plain_call()

    if stack_size:
        threading.stack_size(stack_size)
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
    else:
        body()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
