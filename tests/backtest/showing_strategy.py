"""A strategy that shows its state: declared variables and indicator arrays, refreshed on every other tick."""

import numpy as np
from orvan_ctastrategy.qmr import CtaTemplate


class ShowingStrategy(CtaTemplate):
    author = "tests"
    parameters = []
    variables = ["label", "level", "never_set"]
    label = "waiting"
    level = 0.0
    never_set = "class value"

    def __init__(self, cta_engine, strategy_name, vt_symbol, setting):
        super().__init__(cta_engine, strategy_name, vt_symbol, setting)
        self.seen = 0

    def on_init(self):
        pass

    def on_start(self):
        self.trading = True

    def on_stop(self):
        self.trading = False

    def on_tick(self, tick):
        self.seen += 1
        self.level = tick.last_price
        self.label = f"tick {self.seen}"
        if self.seen >= 3:
            # Indicator series appear once there is enough data, as a moving average's would.
            self.trend = np.array([0.0, tick.last_price * 2])
            self.counts = np.array([1, 2])  # not a float series: not recorded
            self._scratch = np.array([1.5])  # private: not recorded
        if self.seen % 2 == 0:
            self.put_event()

    def on_bar(self, bar):
        pass
