"""Runs that finish but whose figures say little: each gets a one-line warning, by a short code.

A run that sent no order prints a net PnL of 0.00 that looks like a result;
a test period of a day or two gives a Sharpe ratio and drawdowns from almost
nothing; bar data given to a strategy that builds its own bars from ticks is
replayed as made-up ticks (each bar's open, high or low, close), so the
strategy's bars are rebuilt from those. None of these is an error, but the
user should not have to find them out.
"""

from collections import Counter
from collections.abc import Sequence

# Fewer trading days than this in a test period (or in a sweep's search or holdout part) is "short".
MIN_TEST_DAYS = 3

NO_ORDERS = "no_orders"
NOT_TRADING = "not_trading"
ALL_REJECTED = "all_orders_rejected"
SHORT_PERIOD = "short_test_period"
BARS_FOR_TICKS = "bar_data_for_tick_strategy"


def short_period_text(what: str, days: int) -> str:
    return (
        f"the {what} holds {days} trading day(s), fewer than {MIN_TEST_DAYS}: "
        "its statistics say little; give more data or fewer history days"
    )


def _quoted(text: str, limit: int = 120) -> str:
    text = " ".join(text.split())
    return '"' + (text if len(text) <= limit else text[: limit - 3] + "...") + '"'


def run_warnings(
    *,
    orders: int,
    started: bool,
    test_days: int,
    data_kind: str,
    folds_ticks: bool,
    rejected: int = 0,
    rejections: Sequence[str] = (),
    strategy_log: Sequence[str] = (),
) -> dict:
    """code -> one-line warning for a finished run (empty when there is nothing to say).
    ``rejections``: why each rejected order was turned down; ``strategy_log``: the strategy's own
    log lines written when it was started, in order."""
    found = {}
    if not started:
        said = f"; its log at its start: {' · '.join(_quoted(t) for t in strategy_log[:3])}" if strategy_log else ""
        found[NOT_TRADING] = (
            "the strategy was not trading after its start (its on_start left trading off), so it sent no "
            f"order and every figure is that of doing nothing{said}"
        )
    if orders > 0 and rejected == orders:
        counted = Counter(rejections)
        reasons = ", ".join(f"{why} ({n})" for why, n in counted.most_common(3))
        more = f" and {len(counted) - 3} other reason(s)" if len(counted) > 3 else ""
        found[ALL_REJECTED] = (
            f"every one of the {orders} order(s) the strategy sent was rejected"
            + (f": {reasons}{more}" if reasons else "")
            + "; check the setting (the order size, the direction) and the contract"
        )
    if orders == 0 and started:
        found[NO_ORDERS] = (
            "the strategy sent no order in the test period, so every figure is that of doing nothing; "
            "check the setting (for example two averages of the same length never cross)"
        )
    if test_days < MIN_TEST_DAYS:
        found[SHORT_PERIOD] = short_period_text("test period", test_days)
    if data_kind == "bar" and folds_ticks:
        found[BARS_FOR_TICKS] = (
            "the data is minute bars but the strategy builds its bars from ticks: each bar is replayed "
            "as four made-up ticks (open, low or high, high or low, close) and orders fill against those"
        )
    return found
