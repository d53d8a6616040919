"""Folds ticks into one-minute bars (and, optionally, minute bars into x-minute bars).

update_tick runs once per tick of a backtest, so it does the least it can: one
time comparison decides whether the tick continues the bar being built, and
only the first tick of a minute allocates (the new BarData and its minute).
"""

from collections.abc import Callable
from datetime import datetime, timedelta

from .constants import Interval
from .records import BarData, TickData

_ONE_MINUTE = timedelta(minutes=1)


class BarGenerator:
    __slots__ = (
        "on_bar",
        "bar",
        "last_tick",
        "_bar_end",
        "window",
        "on_window_bar",
        "interval",
        "window_bar",
    )

    def __init__(
        self,
        on_bar: Callable[[BarData], None],
        window: int = 0,
        on_window_bar: Callable[[BarData], None] | None = None,
        interval: Interval = Interval.MINUTE,
    ) -> None:
        if interval is not Interval.MINUTE:
            raise ValueError(f"BarGenerator aggregates minute bars only, not {interval!r}")
        if window < 0:
            raise ValueError(f"window must be 0 or more minutes, got {window!r}")
        self.on_bar = on_bar
        self.bar: BarData | None = None
        self.last_tick: TickData | None = None
        self._bar_end: datetime | None = None  # first instant that no longer belongs to self.bar

        self.window = window
        self.on_window_bar = on_window_bar
        self.interval = interval
        self.window_bar: BarData | None = None

    def update_tick(self, tick: TickData) -> None:
        price = tick.last_price
        if not price:
            return  # quotes without a trade carry no price to build a bar from

        dt = tick.datetime
        last = self.last_tick
        # The bar being built starts no later than the previous tick, so this
        # one check also rejects ticks from before the current bar's minute.
        if last is not None and dt < last.datetime:
            raise ValueError(f"tick at {dt.isoformat()} is older than the previous tick at {last.datetime.isoformat()}")

        bar = self.bar
        finished = None
        if bar is None or self._bar_end is None or dt >= self._bar_end:
            minute = dt.replace(second=0, microsecond=0)
            finished = bar
            bar = BarData(
                tick.symbol,
                tick.exchange,
                minute,
                Interval.MINUTE,
                0.0,
                0.0,
                tick.open_interest,
                price,
                price,
                price,
                price,
                tick.gateway_name,
            )
            self.bar = bar
            self._bar_end = minute + _ONE_MINUTE
        else:
            if price > bar.high_price:
                bar.high_price = price
            elif price < bar.low_price:
                bar.low_price = price
            bar.close_price = price
            bar.open_interest = tick.open_interest

        # Tick volume is the day's running total; the bar gets what was added
        # since the previous tick. A drop (new trading day) adds nothing.
        if last is not None:
            change = tick.volume - last.volume
            if change > 0:
                bar.volume += change

        self.last_tick = tick
        # State is already consistent when on_bar runs, so an exception from it
        # loses nothing and a bar is never delivered twice.
        if finished is not None:
            self.on_bar(finished)

    def generate(self) -> BarData | None:
        """Finish the bar being built now (end of data); returns it, or None if there is none."""
        bar = self.bar
        if bar is None:
            return None
        self.bar = None
        self._bar_end = None
        self.on_bar(bar)
        return bar

    def update_bar(self, bar: BarData) -> None:
        """Merge one-minute bars into bars of ``window`` minutes, delivered to on_window_bar.

        A window bar closes on the minute bar whose following minute is a
        multiple of the window within the hour (e.g. 14:04 for window 5).
        """
        if self.window < 1 or self.on_window_bar is None:
            raise ValueError("update_bar needs a window of 1 or more minutes and an on_window_bar callback")

        wbar = self.window_bar
        if wbar is None:
            start = bar.datetime.replace(second=0, microsecond=0)
            wbar = BarData(
                bar.symbol,
                bar.exchange,
                start,
                Interval.MINUTE,
                open_price=bar.open_price,
                high_price=bar.high_price,
                low_price=bar.low_price,
                gateway_name=bar.gateway_name,
            )
            self.window_bar = wbar
        else:
            if bar.high_price > wbar.high_price:
                wbar.high_price = bar.high_price
            if bar.low_price < wbar.low_price:
                wbar.low_price = bar.low_price
        wbar.close_price = bar.close_price
        wbar.volume += bar.volume
        wbar.turnover += bar.turnover
        wbar.open_interest = bar.open_interest

        if (bar.datetime.minute + 1) % self.window == 0:
            self.window_bar = None
            self.on_window_bar(wbar)


from . import _accelerator  # noqa: E402  (after the reference it stands in for)

BarGenerator = _accelerator.bar_generator(BarGenerator, Interval.MINUTE)  # type: ignore[misc]  # the compiled twin, if any
