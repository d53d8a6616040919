"""The callbacks on the null host, where every host operation does nothing.

The null host is the tests' fake orvan_ctastrategy (tests/support/fake_host)
in its null mode (ORVAN_FAKE_HOST=null). Imported only in a process whose
sys.path has it first; it refuses to run against any other orvan_ctastrategy.
The rows reach their paths through the null host's own switches: a tick says
whether it completes a bar, and CROSS is given the crossings the row needs.
"""

import orvan_ctastrategy
from callback_cases import VT_SYMBOL, bind, started
from orvan_ctastrategy import qmr

if getattr(qmr, "MODE", None) != "null":
    raise ImportError(
        f"null-host cases need the fake host in its null mode, got orvan_ctastrategy from {orvan_ctastrategy.__file__}"
    )

# A buy crossing on one bar (one CROSS call), a sell crossing on the next (the
# buy test fails, the sell test passes): every bar orders, buy and sell in turn.
BUY_THEN_SELL = (qmr.CROSSED, qmr.NOT_CROSSED, qmr.CROSSED)
NEVER = (qmr.NOT_CROSSED,)


def no_engine():
    # The template stores the engine and never calls it.
    return None


def prepare_tick_no_bar(mod, engine, n):
    s = started(mod, engine)
    s.on_tick(qmr.TickData(100.0))
    return s, [qmr.TickData(101.0)] * n


def prepare_tick_bar_order(mod, engine, n):
    s = started(mod, engine)
    s.on_tick(qmr.TickData(100.0))  # the price the first finished bar orders at
    qmr.set_crossings(BUY_THEN_SELL)
    return s, [qmr.TickData(101.0, completes_bar=True)] * n


def prepare_bar_no_signal(mod, engine, n):
    s = started(mod, engine)
    s.on_tick(qmr.TickData(100.0))
    qmr.set_crossings(NEVER)
    return s, [qmr.BAR] * n


def prepare_trade(mod, engine, n):
    s = started(mod, engine)
    fills = [qmr.TradeData(qmr.LONG), qmr.TradeData(qmr.SHORT)]
    return s, [fills[i % 2] for i in range(n)]


def prepare_start_stop(mod, engine, n):
    return mod.WQibMinute(engine, "bench", VT_SYMBOL, {}), [None] * n


PREPARES = {
    "tick_no_bar": prepare_tick_no_bar,
    "tick_bar_order": prepare_tick_bar_order,
    "bar_no_signal": prepare_bar_no_signal,
    "trade": prepare_trade,
    "start_stop": prepare_start_stop,
}
CASES = bind("null", PREPARES, no_engine)

COUNTED = ("write_log", "put_event", "buy", "sell", "short", "cover")


def check_case(case, mod, n=24):
    """Run `n` calls with the template's operations shadowed by counters on the instance."""
    if not issubclass(mod.WQibMinute, qmr.CtaTemplate):
        raise AssertionError(f"{mod.__name__}.WQibMinute does not derive from the null host's CtaTemplate")
    s, args = case.prepare(mod, n)
    counts = dict.fromkeys(COUNTED, 0)

    def counter(op):
        def count(*args):
            counts[op] += 1
            return qmr.ORDER_IDS

        return count

    for op in COUNTED:
        setattr(s, op, counter(op))
    case.loop(s, args)
    got = {
        "send_order": counts["buy"] + counts["sell"] + counts["short"] + counts["cover"],
        "put_event": counts["put_event"],
        "write_log": counts["write_log"],
    }
    want = {op: per_call * n for op, per_call in case.expect.items()}
    if case.expect["send_order"]:
        # Buy and sell in turn, so that both order paths are in the figure.
        got.update(buy=counts["buy"], sell=counts["sell"])
        want.update(buy=n // 2, sell=n // 2)
    if got != want:
        raise AssertionError(f"{case.name} on {mod.__name__} (null host): expected {want}, got {got}")
