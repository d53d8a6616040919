"""A strategy for backtester tests that raises in on_tick at a chosen tick."""

from orvan_ctastrategy.qmr import CtaTemplate

ERRORS = {"ZeroDivisionError": ZeroDivisionError, "KeyboardInterrupt": KeyboardInterrupt}


class RaisingStrategy(CtaTemplate):
    author = "tests"
    raise_at: int = 3
    error: str = "ZeroDivisionError"
    parameters = ["raise_at", "error"]
    variables = []

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        super().__init__(cta_engine, strategy_name, vt_symbol, setting)
        self.ticks_seen = 0

    def on_init(self):
        pass

    def on_start(self):
        self.trading = True

    def on_tick(self, tick):
        if self.ticks_seen == self.raise_at:
            raise ERRORS[self.error](f"tick {self.ticks_seen} is the one")
        self.ticks_seen += 1
