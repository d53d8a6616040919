"""report.html: the interactive report of one backtest, a single file that opens offline.

The page carries its charting library inline and loads nothing else. Its
panels: price with every fill marked, balance and drawdown on one zoomable time
axis (nights and breaks left out); daily net PnL bars and their histogram; the
statistics table; the trade list. Long tick series are thinned to the highs
and lows of short time buckets (downsample.py); fills are never thinned.
"""

import html
import json
from pathlib import Path

import numpy as np

from ..results.statistics import closed_pnl
from .downsample import envelope_indices, histogram_bins, session_gaps
from .fill_marks import KINDS, fill_kinds, is_buy, is_entry

MAX_LINE_POINTS = 10_000

FILL_RULES = {
    "quote": "quote: a buy fills at the ask once the ask is at or below its limit, a sell at the bid "
    "once the bid is at or above it",
    "last": "last price: an order fills once the last price touches its limit",
}

_MARKER = {  # kind -> (symbol, colour)
    KINDS[0]: ("triangle-up", "#1a9641"),
    KINDS[1]: ("triangle-down-open", "#1a9641"),
    KINDS[2]: ("triangle-down", "#d7191c"),
    KINDS[3]: ("triangle-up-open", "#d7191c"),
}


def _ms(times) -> list:
    """Milliseconds since 1970 of naive exchange times: a date axis shows them as the same wall-clock
    times, and they take half the room of date text."""
    return np.asarray(times, dtype="M8[us]").astype("M8[ms]").astype(np.int64).tolist()


_HOVER_TIME = "%{x|%Y-%m-%d %H:%M:%S.%L}"


def _money(x) -> str:
    return f"{x:,.2f}"


def _market_figure(result, closed, kinds):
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


def _daily_figure(result):
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    daily = result.daily
    dates = [str(d) for d in np.asarray(daily.date).astype("M8[D]")]
    net = np.asarray(daily.net_pnl, dtype=np.float64)
    fig = make_subplots(
        rows=1,
        cols=2,
        column_widths=[0.65, 0.35],
        horizontal_spacing=0.08,
        subplot_titles=("daily net PnL", "distribution of daily net PnL"),
    )
    custom = (
        np.column_stack(
            [
                np.asarray(daily.trade_count, dtype=np.float64),
                np.asarray(daily.commission, dtype=np.float64) + np.asarray(daily.slippage, dtype=np.float64),
                np.asarray(daily.balance, dtype=np.float64),
            ]
        ).tolist()
        if len(net)
        else None
    )
    fig.add_trace(
        go.Bar(
            x=dates,
            y=net.tolist(),
            name="daily net PnL",
            customdata=custom,
            marker_color=["#1a9641" if v >= 0 else "#d7191c" for v in net],
            hovertemplate="%{x}<br>net PnL %{y:,.2f}<br>trades %{customdata[0]:,.0f}"
            "<br>costs %{customdata[1]:,.2f}<br>balance %{customdata[2]:,.2f}<extra></extra>",
        ),
        row=1,
        col=1,
    )
    fig.add_trace(
        go.Histogram(
            x=net.tolist(),
            name="days",
            marker_color="#2b83ba",
            nbinsx=histogram_bins(len(net)),
            hovertemplate="net PnL %{x}<br>%{y} days<extra></extra>",
        ),
        row=1,
        col=2,
    )
    fig.update_xaxes(type="category", nticks=12, row=1, col=1)
    fig.update_yaxes(title_text="net PnL", tickformat=",.0f", row=1, col=1)
    fig.update_xaxes(title_text="daily net PnL", row=1, col=2)
    # A handful of days would get ticks at fractions of a day.
    fig.update_yaxes(title_text="days", row=1, col=2, dtick=1 if len(net) <= 12 else None)
    fig.update_layout(
        height=380, margin=dict(l=70, r=20, t=40, b=50), showlegend=False, bargap=0.15, template="plotly_white"
    )
    return fig


def _statistics_table(summary) -> str:
    rows = "".join(
        f'<tr data-name="{html.escape(name)}"><th>{html.escape(label)}</th><td>{html.escape(text)}</td></tr>'
        for name, label, text in summary.rows()
    )
    return f'<table id="statistics" class="stats"><tbody>{rows}</tbody></table>'


TRADE_HEADINGS = (
    "#",
    "time",
    "side",
    "kind",
    "price",
    "volume",
    "position",
    "commission",
    "slippage",
    "round-trip PnL",
)


def _trade_table(result, closed, kinds) -> str:
    rows = []
    for k, (fill, kind) in enumerate(zip(result.fills, kinds)):
        pnl = closed.get(k)
        cells = (
            k + 1,
            fill.datetime.isoformat(sep=" ", timespec="milliseconds"),
            "buy" if is_buy(kind) else "sell",
            kind.split(": ")[1],
            f"{fill.price:g}",
            f"{fill.volume:g}",
            f"{fill.pos:g}",
            f"{fill.commission:,.2f}",
            f"{fill.slippage:,.2f}",
            "" if pnl is None else _money(pnl),
        )
        style = "" if pnl is None else (' class="win"' if pnl > 0 else ' class="loss"')
        rows.append(f"<tr{style}>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in cells) + "</tr>")
    head = "".join(f"<th>{h}</th>" for h in TRADE_HEADINGS)
    return f'<table id="trades" class="trades"><thead><tr>{head}</tr></thead><tbody>{"".join(rows)}</tbody></table>'


def _figure_json(fig) -> str:
    import plotly.io as pio

    # "</" would end the script element early.
    return pio.to_json(fig, validate=False).replace("</", "<\\/")


# Zooming the time axis rescales each value axis to what is in view: a trader zooming into one
# hour wants to see that hour's moves, not a flat line at the scale of the whole test. The data's
# times are milliseconds; the zoom event gives its range as date text.
_FIT_Y = """
function toMs(v) {
  if (typeof v === 'number') return v;
  var m = /^(\\d+)-(\\d+)-(\\d+)(?:[ T](\\d+):(\\d+)(?::(\\d+(?:\\.\\d*)?))?)?/.exec(String(v));
  if (!m) return NaN;
  return Date.UTC(+m[1], m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0)) + 1000 * +(m[6] || 0);
}
function fitValueAxes(gd, zeroAxes) {
  gd.on('plotly_relayout', function (ev) {
    var lo = null, hi = null, reset = false;
    Object.keys(ev).forEach(function (k) {
      if (/^xaxis\\d*\\.range\\[0\\]$/.test(k)) lo = toMs(ev[k]);
      else if (/^xaxis\\d*\\.range\\[1\\]$/.test(k)) hi = toMs(ev[k]);
      else if (/^xaxis\\d*\\.range$/.test(k)) { lo = toMs(ev[k][0]); hi = toMs(ev[k][1]); }
      else if (/^xaxis\\d*\\.autorange$/.test(k)) reset = true;
    });
    var update = {};
    if (reset) {
      gd._fullData.forEach(function (t) { update[t.yaxis.replace('y', 'yaxis') + '.autorange'] = true; });
      Plotly.relayout(gd, update);
      return;
    }
    if (lo === null || hi === null || isNaN(lo) || isNaN(hi)) return;
    var span = {};
    gd._fullData.forEach(function (t) {
      var axis = t.yaxis.replace('y', 'yaxis'), s = span[axis] || (span[axis] = [Infinity, -Infinity]);
      for (var i = 0; i < t.x.length; i++) {
        if (t.x[i] >= lo && t.x[i] <= hi) { s[0] = Math.min(s[0], t.y[i]); s[1] = Math.max(s[1], t.y[i]); }
      }
    });
    Object.keys(span).forEach(function (axis) {
      var s = span[axis];
      if (zeroAxes.indexOf(axis) >= 0) { s[0] = Math.min(s[0], 0); s[1] = Math.max(s[1], 0); }
      if (!(s[0] <= s[1])) return;
      var pad = (s[1] - s[0]) * 0.05 || 1;
      update[axis + '.range'] = [s[0] - pad, s[1] + pad];
    });
    if (Object.keys(update).length) Plotly.relayout(gd, update);
  });
}
"""

_STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", sans-serif; margin: 0 auto; max-width: 1400px;
       padding: 0 16px 40px; color: #222; }
h1 { font-size: 1.4em; margin: 18px 0 4px; }
h2 { font-size: 1.1em; margin: 26px 0 6px; border-bottom: 1px solid #ddd; padding-bottom: 3px; }
dl.run { display: grid; grid-template-columns: max-content auto; gap: 2px 14px; margin: 8px 0; font-size: 0.92em; }
dl.run dt { color: #666; }
dl.run dd { margin: 0; }
table { border-collapse: collapse; font-size: 0.88em; font-variant-numeric: tabular-nums; }
/* The statistics flow in columns, each row a label on the left and its figure on the right. */
table.stats, table.stats tbody { display: block; }
table.stats tbody { columns: 3 300px; column-gap: 40px; }
table.stats tr { display: flex; justify-content: space-between; break-inside: avoid; border-bottom: 1px solid #f0f0f0; }
table.stats th { text-align: left; font-weight: normal; color: #555; padding: 2px 18px 2px 0; }
table.stats td { text-align: right; padding: 2px 0; }
table.trades th { position: sticky; top: 0; background: #f4f4f4; padding: 4px 8px; text-align: right; }
table.trades td { padding: 2px 8px; text-align: right; border-bottom: 1px solid #f0f0f0; }
table.trades td:nth-child(2), table.trades td:nth-child(3), table.trades td:nth-child(4) { text-align: left; }
tr.win td:last-child { color: #1a7a34; }
tr.loss td:last-child { color: #c0161a; }
.scroll { max-height: 520px; overflow: auto; border: 1px solid #eee; }
"""


def write_report(result, path, strategy=None, data=None) -> Path:
    """Writes the report of ``result`` to ``path``. ``strategy`` and ``data`` name the strategy
    and the data set in the headings (default: the strategy name and the data file)."""
    from plotly.offline import get_plotlyjs

    path = Path(path)
    config = result.config
    strategy = strategy or config.strategy_name
    data = data or result.source
    summary = result.summary
    rule = result.fill_rule
    period = f"{summary.start} .. {summary.end}"
    parameters = ", ".join(f"{k}={v}" for k, v in result.parameters.items()) or "none"
    title = f"{strategy} on {config.vt_symbol}, {period}, {rule} fills"
    facts = [
        ("strategy", strategy),
        ("parameters", parameters),
        ("data", f"{data} ({summary.ticks:,} ticks)"),
        ("period", period),
        ("instrument", f"{config.vt_symbol}, size {config.size:g}, price tick {config.pricetick:g}"),
        ("costs", f"commission rate {config.rate:g}, slippage {config.slippage:g} per unit"),
        ("capital", _money(config.capital)),
        ("fill rule", FILL_RULES.get(rule, rule)),
    ]
    run = "".join(f"<dt>{html.escape(k)}</dt><dd>{html.escape(str(v))}</dd>" for k, v in facts)
    # Each fill's kind and the PnL of the round trips it closes, for the markers and the trade table.
    closed, kinds = closed_pnl(result.round_trips), fill_kinds(result.fills)
    figures = {"market": _market_figure(result, closed, kinds), "daily": _daily_figure(result)}
    plot_config = json.dumps({"responsive": True, "displaylogo": False, "scrollZoom": True})
    scripts = "\n".join(
        f"(function () {{ var fig = {_figure_json(fig)}; "
        f"Plotly.newPlot({json.dumps(name)}, fig.data, fig.layout, {plot_config}); }})();"
        for name, fig in figures.items()
    )
    scripts = _FIT_Y + scripts + "\nfitValueAxes(document.getElementById('market'), ['yaxis3']);"
    page = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{html.escape(title)}</title>
<style>{_STYLE}</style>
<script>{get_plotlyjs()}</script>
</head>
<body>
<h1>{html.escape(strategy)} on {html.escape(config.vt_symbol)}: {html.escape(rule)} fills</h1>
<dl class="run">{run}</dl>
<h2>Price, balance and drawdown</h2>
<div id="market" class="plot"></div>
<h2>Daily net PnL</h2>
<div id="daily" class="plot"></div>
<h2>Statistics</h2>
{_statistics_table(summary)}
<h2>Trades ({len(result.fills):,} fills)</h2>
<div class="scroll">{_trade_table(result, closed, kinds)}</div>
<script>
{scripts}
</script>
</body>
</html>
"""
    path.write_text(page, encoding="utf-8")
    return path
