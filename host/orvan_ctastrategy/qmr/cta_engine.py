"""What CtaTemplate needs of the engine it is handed: the operations it forwards to.

A host engine, the backtester and a test's recording engine all answer
these; CtaTemplate annotates its ``cta_engine`` with this Protocol, and
isinstance(engine, CtaEngine) checks that every operation is there.
"""

from collections.abc import Callable
from typing import Any, Protocol, runtime_checkable

from .constants import Direction, Interval, Offset


@runtime_checkable
class CtaEngine(Protocol):
    def write_log(self, msg: str, strategy: Any) -> None:
        """Records a log line of the strategy (or of the engine when strategy is None)."""

    def load_bar(self, vt_symbol: str, days: int, interval: Interval, callback: Callable, use_database: bool) -> None:
        """Hands the bars of the last ``days`` trading days to callback, oldest first."""

    def load_tick(self, vt_symbol: str, days: int, callback: Callable) -> None:
        """Hands the ticks of the last ``days`` trading days to callback, oldest first."""

    def put_strategy_event(self, strategy: Any) -> None:
        """Tells the engine the strategy's variables changed."""

    def get_pricetick(self, strategy: Any) -> float | None:
        """The price tick of the strategy's instrument (None when unknown)."""

    def send_order(
        self, strategy: Any, direction: Direction, offset: Offset, price: float, volume: float, stop: bool, lock: bool
    ) -> list[str]:
        """Sends an order; returns the vt_orderids it became."""

    def cancel_order(self, strategy: Any, vt_orderid: str) -> None:
        """Cancels one order."""

    def cancel_all(self, strategy: Any) -> None:
        """Cancels every live order of the strategy."""
