"""The report's price, balance and drawdown panels as a plotly Figure: what BacktestResult.plot() gives.

report.html draws its panels in the page from packed data; a notebook wants a
Figure it can show, restyle or save, so this module builds the same panels
(price with every fill marked, balance, drawdown, on one time axis that leaves
out nights and breaks) with plotly's Python API. Long tick series are thinned
to the highs and lows of short time buckets, as in the report; fills never are.
"""

from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from ...results.fill_marks import KINDS, fill_kinds, is_buy, is_entry
from ...results.statistics import closed_pnl
from ..downsample import envelope_indices, session_gaps

if TYPE_CHECKING:
    from ...results.record import BacktestResult

MAX_LINE_POINTS = 10_000
_HOVER_TIME = "%{x|%Y-%m-%d %H:%M:%S.%L}"
_MARKER = {  # kind -> (symbol, colour)
    KINDS[0]: ("triangle-up", "#1a9641"),
    KINDS[1]: ("triangle-down-open", "#1a9641"),
    KINDS[2]: ("triangle-down", "#d7191c"),
    KINDS[3]: ("triangle-up-open", "#d7191c"),
}


def _ms(times: ArrayLike) -> list[int]:
    """Milliseconds since 1970 of naive exchange times: a date axis shows them as the same wall-clock times."""
    return np.asarray(times, dtype="M8[us]").astype("M8[ms]").astype(np.int64).tolist()


def _money(x: float) -> str:
    return f"{x:,.2f}"


def _market_figure(result: "BacktestResult", closed: dict, kinds: list[str]) -> Any:
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    times = np.asarray(result.times)
    prices = np.asarray(result.prices, dtype=np.float64)
    equity = np.asarray(result.equity, dtype=np.float64)
    drawdown = equity - np.maximum.accumulate(equity) if len(equity) else equity

    fig = make_subplots(
        rows=3,
        cols=1,
        shared_xaxes=True,
        vertical_spacing=0.03,
        row_heights=[0.5, 0.25, 0.25],
        subplot_titles=("price and fills", "balance (marked to market at every tick)", "drawdown (every tick)"),
    )
    keep = envelope_indices(times, prices, MAX_LINE_POINTS)
    fig.add_trace(
        go.Scatter(
            x=_ms(times[keep]),
            y=prices[keep].tolist(),
            mode="lines",
            name="last price",
            line=dict(color="#666666", width=1),
            hovertemplate=_HOVER_TIME + "<br>%{y}<extra>last</extra>",
        ),
        row=1,
        col=1,
    )

    few = len(result.fills) <= 300  # else smaller markers, which leave the price line visible
    for kind in KINDS:
        picked = [(k, f) for k, (f, c) in enumerate(zip(result.fills, kinds)) if c == kind]
        symbol, colour = _MARKER[kind]
        text = [
            f"#{k + 1} {'buy' if is_buy(kind) else 'sell'} {f.volume:g} @ {f.price:g}<br>"
            f"position after {f.pos:g}" + (f"<br>round-trip PnL {_money(closed[k])}" if k in closed else "")
            for k, f in picked
        ]
        fig.add_trace(
            go.Scatter(
                x=_ms([np.datetime64(f.datetime, "us") for _, f in picked]),
                y=[f.price for _, f in picked],
                mode="markers",
                name=kind,
                text=text,
                hovertemplate=_HOVER_TIME + "<br>%{text}<extra></extra>",
                marker=dict(
                    symbol=symbol,
                    size=(10 if is_entry(kind) else 9) if few else 6,
                    color=colour,
                    line=dict(color=colour, width=1.5),
                ),
            ),
            row=1,
            col=1,
        )

    keep = envelope_indices(times, equity, MAX_LINE_POINTS)
    fig.add_trace(
        go.Scatter(
            x=_ms(times[keep]),
            y=equity[keep].tolist(),
            mode="lines",
            name="balance",
            line=dict(color="#2b83ba", width=1.2),
            hovertemplate=_HOVER_TIME + "<br>%{y:,.2f}<extra>balance</extra>",
        ),
        row=2,
        col=1,
    )
    fig.add_hline(y=result.config.capital, line=dict(color="#999999", width=1, dash="dash"), row=2, col=1)
    keep = envelope_indices(times, drawdown, MAX_LINE_POINTS)
    fig.add_trace(
        go.Scatter(
            x=_ms(times[keep]),
            y=drawdown[keep].tolist(),
            mode="lines",
            name="drawdown",
            fill="tozeroy",
            line=dict(color="#d7191c", width=1),
            fillcolor="rgba(215,25,28,0.25)",
            hovertemplate=_HOVER_TIME + "<br>%{y:,.2f}<extra>drawdown</extra>",
        ),
        row=3,
        col=1,
    )

    gaps = [dict(values=[str(start).replace("T", " ")], dvalue=length) for start, length in session_gaps(times)]
    fig.update_xaxes(type="date", rangebreaks=gaps, showspikes=True, spikemode="across", spikethickness=1)
    fig.update_yaxes(title_text="price", row=1, col=1)
    # Money in whole units with separators, not "1.004M".
    fig.update_yaxes(title_text="balance", tickformat=",.0f", row=2, col=1)
    fig.update_yaxes(title_text="drawdown", tickformat=",.0f", row=3, col=1)
    fig.update_layout(
        height=820,
        margin=dict(l=70, r=20, t=40, b=40),
        hovermode="closest",
        legend=dict(orientation="h", y=1.04, x=0, yanchor="bottom"),
        template="plotly_white",
    )
    return fig


def market_figure(result: "BacktestResult") -> Any:
    """The price, balance and drawdown figure of ``result``, as a plotly Figure."""
    return _market_figure(result, closed_pnl(result.round_trips), fill_kinds(result.fills))
