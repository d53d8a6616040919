"""equity.png: the quick-look picture of a backtest, the same panels as the report.

Price with every fill marked, balance and drawdown share an x axis that counts
minute bars, so nights and breaks take no room; the day boundaries are marked
and labelled. Below: the daily net PnL bars and their histogram.
"""

import os
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ...data.market_data import TickSeries
from ...results.fill_marks import KINDS, fill_kinds, is_buy, is_entry
from ...run.minute_bars import minute_bars
from ...run.tick_chunks import falls
from ..downsample import histogram_bins

if TYPE_CHECKING:
    from ...results.record import BacktestResult

_COLOUR = {KINDS[0]: "#1a9641", KINDS[1]: "#1a9641", KINDS[2]: "#d7191c", KINDS[3]: "#d7191c"}


def _minute_starts(times: np.ndarray, bar_times: np.ndarray) -> np.ndarray:
    """Index of the first tick of each minute bar: a bar's time is the start of its minute, so the
    first tick at or after it is the first of that minute (the ticks' minutes need not be made)."""
    return np.searchsorted(times, bar_times.astype(times.dtype), side="left")


def write_chart(
    result: "BacktestResult", path: str | os.PathLike[str], title: str | None = None, strategy: str | None = None
) -> Path:
    """Writes the picture to path; the title names the strategy (when given), the instrument, the
    test period and the fill rule unless title replaces it."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt
    from matplotlib.ticker import FuncFormatter

    path = Path(path)
    times = np.asarray(result.times)
    equity = np.asarray(result.equity, dtype=np.float64)
    # The chart draws no volume: a running total that never grows gives the bars a volume of 0
    # without a column of zeros.
    flat = np.broadcast_to(np.float64(0.0), times.shape)
    bars = minute_bars(TickSeries(result.source, times, np.asarray(result.prices), flat))
    x = np.arange(len(bars))
    first = _minute_starts(times, bars.times)
    last = np.r_[first[1:], len(times)] - 1
    balance = equity[last] if len(bars) else equity
    # The deepest point of each minute, so that no trough is lost between two bar ends.
    drawdown = np.minimum.reduceat(falls(equity), first) if len(bars) else falls(equity)

    fig = plt.figure(figsize=(13, 11))
    grid = fig.add_gridspec(4, 3, height_ratios=[3, 1.4, 1.1, 1.8], hspace=0.12, wspace=0.25)
    price = fig.add_subplot(grid[0, :])
    money = fig.add_subplot(grid[1, :], sharex=price)
    fall = fig.add_subplot(grid[2, :], sharex=price)
    bars_axis = fig.add_subplot(grid[3, :2])
    hist = fig.add_subplot(grid[3, 2])

    price.fill_between(x, bars.low, bars.high, color="#cccccc", linewidth=0, label="minute range")
    price.plot(x, bars.close, color="#555555", linewidth=0.7, label="close (1 min)")
    fill_minutes = np.array([np.datetime64(f.datetime, "m") for f in result.fills], dtype="M8[m]").astype("M8[us]")
    at = np.searchsorted(bars.times, fill_minutes, side="right") - 1
    kinds = fill_kinds(result.fills)
    # Thousands of full-size markers would hide the price line.
    size = 42 if len(result.fills) <= 300 else 14
    for kind in KINDS:
        picked = [k for k, c in enumerate(kinds) if c == kind]
        if not picked:
            continue
        colour = _COLOUR[kind]
        price.scatter(
            at[picked],
            [result.fills[k].price for k in picked],
            marker="^" if is_buy(kind) else "v",
            s=size,
            zorder=3,
            label=kind,
            linewidths=1.2 if size > 20 else 0.8,
            facecolors=colour if is_entry(kind) else "none",
            edgecolors=colour,
        )
    price.set_ylabel("price")
    price.legend(loc="upper left", fontsize=8, ncol=3)
    s = result.summary
    named = f"{strategy} on " if strategy else ""
    price.set_title(title or f"{named}{result.config.vt_symbol}  {s.start} .. {s.end}  ({result.fill_rule} fills)")

    money.plot(x, balance, color="#2b83ba", linewidth=1.0)
    money.axhline(result.config.capital, color="#999999", linewidth=0.6, linestyle="--")
    money.set_ylabel("balance")
    # Whole money with thousands separators instead of an offset like "1e6" above the axis.
    money.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    fall.fill_between(x, drawdown, 0, color="#d7191c", alpha=0.3, linewidth=0)
    fall.plot(x, drawdown, color="#d7191c", linewidth=0.7)
    fall.set_ylabel("drawdown")

    days = bars.times.astype("M8[D]")
    day_start = np.flatnonzero(np.r_[True, days[1:] != days[:-1]]) if len(days) else np.array([], dtype=int)
    # A label (and a boundary line) for every day up to a dozen days, then for every n-th day.
    labelled = day_start[:: -(-len(day_start) // 12) or 1]
    for axis in (price, money, fall):
        for i in (day_start if len(day_start) <= 30 else labelled)[1:]:
            axis.axvline(i, color="#dddddd", linewidth=0.6, zorder=0)
        axis.grid(axis="y", color="#eeeeee", linewidth=0.5)
        axis.margins(x=0.005)
        axis.set_axisbelow(True)
    for axis in (price, money):
        axis.tick_params(labelbottom=False)
    fall.set_xticks(labelled)
    fall.set_xticklabels([str(d) for d in days[labelled]], fontsize=8)

    daily = result.daily
    net = np.asarray(daily.net_pnl, dtype=np.float64)
    labels = [str(d) for d in np.asarray(daily.date).astype("M8[D]")]
    bars_axis.bar(np.arange(len(net)), net, color=np.where(net >= 0, "#1a9641", "#d7191c"))
    bars_axis.axhline(0, color="#999999", linewidth=0.6)
    step = max(1, -(-len(labels) // 7))
    bars_axis.set_xticks(np.arange(0, len(labels), step))
    bars_axis.set_xticklabels(labels[::step], fontsize=8)
    bars_axis.set_ylabel("daily net PnL")
    bars_axis.grid(axis="y", color="#eeeeee", linewidth=0.5)
    bars_axis.set_axisbelow(True)
    hist.hist(net, bins=histogram_bins(len(net)), color="#2b83ba")
    hist.axvline(0, color="#999999", linewidth=0.6)
    hist.set_xlabel("daily net PnL")
    hist.set_ylabel("days")
    hist.yaxis.get_major_locator().set_params(integer=True)  # type: ignore[call-arg]  # a MaxNLocator takes it

    fig.subplots_adjust(left=0.085, right=0.98, top=0.96, bottom=0.05)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path
