"""Calls into the strategy that turn what escapes them into StrategyError.

An exception a callback raises ends the run as a StrategyError naming the
callback and the time of the event. BacktestError passes unchanged: it comes
from the engine's own operations (a stop order, a bad load_bar) and already
says what was wrong in one line; so does a StrategyError from a callback
nested inside this one (on_bar under load_bar under on_init).
"""

from ..errors import BacktestError, StrategyError


def call_strategy(name, moment, function, *args):
    try:
        return function(*args)
    except (BacktestError, StrategyError):
        raise
    except Exception as exc:
        raise StrategyError(name, moment, exc) from exc
