"""pandas views of a finished backtest: fills, round trips, the daily table, the statistics.

Every frame is built from the plain record (BacktestResult) and nothing else,
so the figures are exactly those of the files the command line writes. The
column names are the ones the files use; a column that carries a percentage
ends in ``_pct``, a duration says its unit or is a Timedelta.

pandas is imported here only, when a frame is first asked for, so that a
sweep worker that never builds one does not pay for the import.
"""

from __future__ import annotations

import html
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from .fill_marks import fill_kinds, is_buy, is_entry
from .statistics import closed_pnl

if TYPE_CHECKING:
    import pandas as pd

    from .statistics import Summary

# A BacktestResult: not imported, since the record imports this module (no cycles between modules).
BacktestResult = Any

FILL_COLUMNS = (
    "datetime",
    "tradeid",
    "orderid",
    "side",
    "effect",
    "direction",
    "offset",
    "price",
    "volume",
    "commission",
    "slippage",
    "position",
    "cash",
    "round_trip_pnl",
)

ROUND_TRIP_COLUMNS = (
    "entry_time",
    "exit_time",
    "side",
    "volume",
    "entry_price",
    "exit_price",
    "duration",
    "pnl",
    "return_pct",
    "costs",
    "entry_fill",
    "exit_fill",
)


def _pd() -> Any:
    import pandas as pd

    return pd


def fill_sides(result: BacktestResult) -> list[tuple[str, str]]:
    """(side, effect) of each fill in plain words: buy/sell and open/close.

    The engine's own direction and offset values are words of its language;
    these are what a trader reads, worked out from the position each fill moves.
    """
    kinds = fill_kinds(result.fills)
    return [("buy" if is_buy(k) else "sell", "open" if is_entry(k) else "close") for k in kinds]


def fills_frame(result: BacktestResult) -> pd.DataFrame:
    """One row per fill, in the order they happened (index: the fill's number, from 0)."""
    pd = _pd()
    closed = closed_pnl(result.round_trips)
    sides = fill_sides(result)
    rows = [
        (
            f.datetime,
            f.tradeid,
            f.orderid,
            side,
            effect,
            f.direction.value,
            f.offset.value,
            float(f.price),
            float(f.volume),
            float(f.commission),
            float(f.slippage),
            float(f.pos),
            float(f.cash),
            closed.get(k, np.nan),
        )
        for k, (f, (side, effect)) in enumerate(zip(result.fills, sides))
    ]
    frame = pd.DataFrame.from_records(rows, columns=list(FILL_COLUMNS))
    frame["datetime"] = pd.to_datetime(frame["datetime"])
    frame.index.name = "fill"
    return frame


def round_trip_records(result: BacktestResult) -> list[tuple]:
    """The round trips as tuples in ROUND_TRIP_COLUMNS order (plain Python values; duration a timedelta).

    ``return_pct`` is the price move in the trip's favour over the entry price,
    in percent, before costs; ``pnl`` is after the trip's share of both fills'
    costs (``costs``), so pnl = gross gain - costs.
    """
    fills = result.fills
    rows = []
    for trip in result.round_trips:
        opened, closed = fills[trip.open_fill], fills[trip.close_fill]
        sign = 1.0 if opened.signed_volume > 0 else -1.0
        per_unit = (opened.commission + opened.slippage) / opened.volume + (
            closed.commission + closed.slippage
        ) / closed.volume
        rows.append(
            (
                opened.datetime,
                closed.datetime,
                "long" if sign > 0 else "short",
                float(trip.volume),
                float(trip.entry_price),
                float(trip.exit_price),
                closed.datetime - opened.datetime,
                float(trip.pnl),
                sign * (trip.exit_price / trip.entry_price - 1.0) * 100.0,
                per_unit * trip.volume,
                trip.open_fill,
                trip.close_fill,
            )
        )
    return rows


def round_trips_frame(result: BacktestResult) -> pd.DataFrame:
    """One row per round trip (volume opened by one fill and closed by a later one, first in first out)."""
    pd = _pd()
    frame = pd.DataFrame.from_records(round_trip_records(result), columns=list(ROUND_TRIP_COLUMNS))
    for name in ("entry_time", "exit_time"):
        frame[name] = pd.to_datetime(frame[name])
    frame["duration"] = pd.to_timedelta(frame["duration"])
    frame.index.name = "round_trip"
    return frame


def daily_frame(result: BacktestResult) -> pd.DataFrame:
    """The daily table, one row per trading day (index: the date), under its daily.csv names."""
    from .daily import COLUMNS

    pd = _pd()
    table = result.daily
    data = {name: getattr(table, name) for name in COLUMNS if name != "date"}
    return pd.DataFrame(data, index=pd.DatetimeIndex(table.date.astype("M8[ns]"), name="date"))


def stats_series(result: BacktestResult) -> pd.Series:
    """Every figure of the summary as a Series, by its summary.json name (None where a figure is undefined)."""
    import dataclasses

    pd = _pd()
    values = dataclasses.asdict(result.summary)
    return pd.Series(values, name="stats", dtype=object)


def equity_frame(result: BacktestResult) -> pd.DataFrame:
    """Balance marked at every tick of the test period, with its drawdown (index: the tick time)."""
    pd = _pd()
    equity = np.asarray(result.equity, dtype=np.float64)
    capital = float(result.config.capital)
    peak = np.maximum.accumulate(np.r_[capital, equity])[1:] if len(equity) else equity
    index = pd.DatetimeIndex(np.asarray(result.times).astype("M8[ns]"), name="datetime")
    with np.errstate(divide="ignore", invalid="ignore"):
        pct = np.where(peak > 0, (equity - peak) / peak * 100.0, 0.0)
    return pd.DataFrame(
        {"price": result.prices, "equity": equity, "drawdown": equity - peak, "drawdown_pct": pct}, index=index
    )


# ---- notebook display -------------------------------------------------------

# The figures shown first: what a trader looks at before anything else.
KEY_FIGURES = (
    "total_net_pnl",
    "total_return_pct",
    "sharpe_ratio",
    "max_drawdown_pct",
    "round_trips",
    "win_rate_pct",
    "total_trade_count",
)


def _key_figures(summary: Summary) -> list[tuple[str, Any]]:
    out = []
    for name in KEY_FIGURES:
        if hasattr(summary, name):
            out.append((name, getattr(summary, name)))
    return out


def _short(value: object) -> str:
    if value is None:
        return "n/a"
    if isinstance(value, float):
        return f"{value:,.2f}"
    return f"{value:,}" if isinstance(value, int) and not isinstance(value, bool) else str(value)


def short_repr(result: BacktestResult) -> str:
    """One line: what ran, on what, and the key figures."""
    s = result.summary
    figures = ", ".join(f"{name}={_short(v)}" for name, v in _key_figures(s))
    return (
        f"<BacktestResult {result.config.strategy_name} on {result.config.vt_symbol} "
        f"{s.start} .. {s.end}, {s.ticks:,} ticks, {len(result.fills)} fills: {figures}>"
    )


def _sparkline(values: ArrayLike, width: int = 320, height: int = 60) -> str:
    """A small SVG line of the values (thinned to at most ``width`` points), or '' when there is nothing to draw."""
    values = np.asarray(values, dtype=np.float64)
    if len(values) < 2:
        return ""
    step = max(1, len(values) // width)
    thin = values[::step]
    low, high = float(np.min(thin)), float(np.max(thin))
    span = high - low or 1.0
    xs = np.linspace(0, width, len(thin))
    ys = height - (thin - low) / span * (height - 4) - 2
    points = " ".join(f"{x:.1f},{y:.1f}" for x, y in zip(xs, ys))
    return (
        f'<svg width="{width}" height="{height}" viewBox="0 0 {width} {height}" role="img" '
        f'aria-label="equity"><polyline fill="none" stroke="#1f77b4" stroke-width="1.5" points="{points}"/></svg>'
    )


def result_html(result: BacktestResult) -> str:
    """The notebook view: the run's heading, the key figures and a small equity chart."""
    s = result.summary
    rows = "".join(
        f"<tr><th style='text-align:left'>{html.escape(name)}</th><td>{html.escape(_short(v))}</td></tr>"
        for name, v in _key_figures(s)
    )
    heading = (
        f"{result.config.strategy_name} on {result.config.vt_symbol}, {s.start} .. {s.end}, "
        f"{s.ticks:,} ticks, {len(result.fills)} fills, {s.fill_rule} fills"
    )
    warnings = "".join(f"<p style='color:#b35900'>warning: {html.escape(w)}</p>" for w in result.warnings.values())
    return (
        f"<div class='wq-backtest-result'><p><b>{html.escape(heading)}</b></p>{warnings}"
        f"<table>{rows}</table>{_sparkline(result.equity)}</div>"
    )
