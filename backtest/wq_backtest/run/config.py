"""The contract, the costs and the test period of one backtest."""

import math
from dataclasses import dataclass
from datetime import datetime

from orvan_ctastrategy.qmr import Exchange

from ..errors import SettingError

FILL_CHOICES = ("auto", "quote", "last")
# Above these a figure is no contract or cost any market has, and money figures made from it
# (price * volume * size summed over a run) would leave the range of a float.
LIMITS = {"pricetick": 1e9, "size": 1e9, "capital": 1e15, "rate": 1.0, "slippage": 1e9}


@dataclass(frozen=True)
class BacktestConfig:
    """
    vt_symbol     "SYMBOL.EXCHANGE"; the exchange must be one the host knows.
    pricetick     what get_pricetick answers.
    size          contract multiplier: money per point of price per lot.
    capital       money at the start; equity = capital + PnL.
    rate          commission as a fraction of each fill's turnover (price * volume * size).
    slippage      price units lost on every fill, against the trader (a cost of slippage * volume * size).
    start         first moment of the test period; None: the beginning of trading day history_days + 1.
    history_days  trading days before the test period that load_bar may hand out when start is None.
    end           the test period stops before this moment (a date alone: its midnight); None: the data's end.
    strategy_name the name the strategy is built with.
    fill          fill rule: "quote" (buys at the ask, sells at the bid, on ticks that carry both),
                  "last" (the last price), or "auto": quote when the data has quotes.
    """

    vt_symbol: str = "SIM.LOCAL"
    pricetick: float = 1.0
    size: float = 10.0
    capital: float = 1_000_000.0
    rate: float = 0.0001
    slippage: float = 0.0
    start: datetime | None = None
    end: datetime | None = None
    history_days: int = 3
    strategy_name: str = "backtest"
    fill: str = "auto"

    def __post_init__(self) -> None:
        for name, low, strict in (
            ("pricetick", 0, True),
            ("size", 0, True),
            ("capital", 0, True),
            ("rate", 0, False),
            ("slippage", 0, False),
        ):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value != value:
                raise SettingError(f"{name} must be a number, got {value!r}")
            if not math.isfinite(value):
                raise SettingError(f"{name} must be a finite number, got {value!r}")
            if (value <= low) if strict else (value < low):
                raise SettingError(f"{name} must be {'greater than' if strict else 'at least'} {low}, got {value!r}")
            if value > LIMITS[name]:
                raise SettingError(f"{name} must be at most {LIMITS[name]:g}, got {value!r}")
        if isinstance(self.history_days, bool) or not isinstance(self.history_days, int) or self.history_days < 0:
            raise SettingError(f"history_days must be a whole number of 0 or more, got {self.history_days!r}")
        if self.start is not None and (not isinstance(self.start, datetime) or self.start.tzinfo is not None):
            raise SettingError(f"start must be a local date and time without a time zone, got {self.start!r}")
        if self.end is not None and (not isinstance(self.end, datetime) or self.end.tzinfo is not None):
            raise SettingError(f"end must be a local date and time without a time zone, got {self.end!r}")
        if self.start is not None and self.end is not None and self.end <= self.start:
            raise SettingError(f"the end {self.end} is not after the start {self.start}")
        if self.fill not in FILL_CHOICES:
            raise SettingError(f"fill must be one of {', '.join(FILL_CHOICES)}, got {self.fill!r}")
        self.symbol_and_exchange()  # fail early on a bad symbol

    def symbol_and_exchange(self) -> tuple[str, Exchange]:
        symbol, dot, code = self.vt_symbol.rpartition(".")
        if not dot or not symbol:
            raise SettingError(f"symbol {self.vt_symbol!r} is not SYMBOL.EXCHANGE (for example SIM.LOCAL)")
        try:
            return symbol, Exchange(code)
        except ValueError:
            known = ", ".join(e.value for e in Exchange)
            raise SettingError(f"symbol {self.vt_symbol!r}: unknown exchange {code!r} (known: {known})") from None
