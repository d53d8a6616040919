"""The equity chart: price with the entries and exits above, equity below.

The x axis counts minute bars, so nights and breaks take no room; the day
boundaries are marked and labelled.
"""

from pathlib import Path

import numpy as np

from .market_data import TickSeries
from .minute_bars import minute_bars


def _minute_equity(times, equity, bar_times):
    """Equity at the last tick of each minute bar."""
    minute = times.astype("M8[m]").astype("M8[us]")
    last = np.searchsorted(minute, bar_times, side="right") - 1
    return equity[last]


def write_chart(result, path, title=None) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    path = Path(path)
    ticks = TickSeries(result.source, result.times, result.prices, np.zeros(len(result.times)))
    bars = minute_bars(ticks)
    x = np.arange(len(bars))
    equity = _minute_equity(result.times, result.equity, bars.times)

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 7), sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    top.plot(x, bars.close, color="#555555", linewidth=0.8, label="close (1 min)")

    marks = {"long entry": ([], [], "^", "#1a9641"), "short entry": ([], [], "v", "#d7191c"),
             "exit": ([], [], "o", "#2b83ba")}
    fill_minutes = np.array([np.datetime64(f.datetime, "m") for f in result.fills], dtype="M8[m]").astype("M8[us]")
    at = np.searchsorted(bars.times, fill_minutes, side="right") - 1
    before = 0
    for fill, i in zip(result.fills, at):
        grew = abs(fill.pos) > abs(before)
        kind = ("long entry" if fill.pos > 0 else "short entry") if grew else "exit"
        marks[kind][0].append(i)
        marks[kind][1].append(fill.price)
        before = fill.pos
    for label, (xs, ys, marker, color) in marks.items():
        if xs:
            hollow = marker == "o"
            top.scatter(xs, ys, marker=marker, s=36, label=label, zorder=3,
                        facecolors="none" if hollow else color, edgecolors=color)
    top.set_ylabel("price")
    top.legend(loc="upper left", fontsize=8)
    top.set_title(title or f"{result.config.vt_symbol}  {result.summary.start} .. {result.summary.end}")

    bottom.plot(x, equity, color="#2b83ba", linewidth=1.0)
    bottom.axhline(result.config.capital, color="#999999", linewidth=0.6, linestyle="--")
    bottom.set_ylabel("equity")
    bottom.set_xlabel("minute bar")

    days = bars.times.astype("M8[D]")
    day_start = np.flatnonzero(np.r_[True, days[1:] != days[:-1]]) if len(days) else np.array([], dtype=int)
    for axis in (top, bottom):
        for i in day_start[1:]:
            axis.axvline(i, color="#dddddd", linewidth=0.6, zorder=0)
        axis.grid(axis="y", color="#eeeeee", linewidth=0.5)
    bottom.set_xticks(day_start)
    bottom.set_xticklabels([str(d) for d in days[day_start]], fontsize=8)

    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path
