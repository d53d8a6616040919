"""report.html: the interactive report of one backtest, a page that opens offline.

The page carries its data (report_data.py) and loads one file beside it, the
charting library, shared by every report written into the same folder. Its
panels, on one time axis that leaves out nights and breaks, with one crosshair
and hover across them: price as candles of a size that follows the zoom or,
zoomed in, every tick with the bid/ask band, the strategy's recorded variables
(its moving averages), every fill (never thinned) and a line from each entry to
its exit; volume; each round trip's PnL; the balance with its peak, final value
and deepest drawdown; the drawdown. Then the daily net PnL bars and their
histogram, the statistics and the trade list. The drawing is the page's own
script (report.js), its style report.css over the shared theme.
"""

import hashlib
import html
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ...results.fill_marks import KINDS, fill_kinds, is_buy, is_entry
from ...results.statistics import closed_pnl
from ...run import tick_chunks
from ..downsample import envelope_indices, histogram_bins, session_gaps
from ..report_data import MsTimes, Packer, candle_levels, ms, traded_volume
from .library import json_script, library_tag, script, share_library, style

if TYPE_CHECKING:
    from ...results.record import BacktestResult
    from ...results.statistics import Summary

MAX_LINE_POINTS = 10_000

FILL_RULES = {
    "quote": "quote: a buy fills at the ask once the ask is at or below its limit, a sell at the bid "
    "once the bid is at or above it",
    "last": "last price: an order fills once the last price touches its limit",
}

# kind -> (symbol, colour): buys blue upward, sells orange downward; the page fills entries and
# leaves exits hollow.
BUY_COLOUR, SELL_COLOUR = "#1f5fbf", "#e66101"
_MARKER = {
    KINDS[0]: ("triangle-up", BUY_COLOUR),
    KINDS[1]: ("triangle-down", SELL_COLOUR),
    KINDS[2]: ("triangle-down", SELL_COLOUR),
    KINDS[3]: ("triangle-up", BUY_COLOUR),
}


def _money(x: float) -> str:
    return f"{x:,.2f}"


def _decimals(step: float) -> int:
    """Decimals that show multiples of step exactly (0.2 -> 1, 0.05 -> 2, 1 -> 0)."""
    for d in range(0, 9):
        if abs(round(step * 10**d) - step * 10**d) < 1e-9:
            return d
    return 6


def _fill_marks(result: "BacktestResult", closed: dict, kinds: list[str]) -> list[dict]:
    """Per kind of fill: times, prices and hover texts; the page draws them unthinned."""
    marks: list[dict] = []
    for kind in KINDS:
        picked = [(k, f) for k, (f, c) in enumerate(zip(result.fills, kinds)) if c == kind]
        symbol, colour = _MARKER[kind]
        marks.append(
            dict(
                name=kind,
                symbol=symbol,
                colour=colour,
                entry=is_entry(kind),
                x=ms([f.datetime for _, f in picked]).tolist(),
                y=[f.price for _, f in picked],
                text=[
                    f"#{k + 1} {'buy' if is_buy(kind) else 'sell'} {f.volume:g} @ {f.price:g}<br>"
                    f"position after {f.pos:g}" + (f"<br>round-trip PnL {_money(closed[k])}" if k in closed else "")
                    for k, f in picked
                ],
            )
        )
    return marks


def _round_trips(result: "BacktestResult") -> dict:
    fills = result.fills
    trips = result.round_trips
    return dict(
        x0=ms([fills[t.open_fill].datetime for t in trips]).tolist(),
        x1=ms([fills[t.close_fill].datetime for t in trips]).tolist(),
        y0=[t.entry_price for t in trips],
        y1=[t.exit_price for t in trips],
        pnl=[t.pnl for t in trips],
        volume=[t.volume for t in trips],
        text=[
            f"round trip #{n + 1}: fills #{t.open_fill + 1} to #{t.close_fill + 1}<br>"
            f"{t.volume:g} from {t.entry_price:g} to {t.exit_price:g}<br>PnL {_money(t.pnl)}"
            for n, t in enumerate(trips)
        ],
    )


def _equity_marks(times: np.ndarray, t: MsTimes, equity: np.ndarray, capital: float, fall: np.ndarray) -> dict | None:
    """Peak, final value and the deepest drawdown of the balance marked at every tick, with the
    peak it fell from and how long the fall took. ``t``: the times in milliseconds; ``fall``: the
    balance less its running peak (which starts at the capital)."""
    if len(equity) == 0:
        return None
    peak_at = int(np.argmax(equity))
    trough = int(np.argmin(fall))
    marks: dict[str, Any] = dict(
        peak=[int(t[peak_at]), float(equity[peak_at])],
        final=[int(t[-1]), float(equity[-1])],
        drawdown=None,
    )
    if fall[trough] < 0:
        top = tick_chunks.peak_at(equity, trough, capital)
        start = _last_at_or_above(equity, trough, top)
        days = (times[trough] - times[start]) / np.timedelta64(1, "D") if start is not None else 0.0
        marks["drawdown"] = dict(
            x=[int(t[start]) if start is not None else int(t[0]), int(t[trough])],
            y=[top, float(equity[trough])],
            depth=float(fall[trough]),
            pct=float(fall[trough] / top * 100.0) if top > 0 else 0.0,
            days=float(days),
        )
    return marks


def _last_at_or_above(values: np.ndarray, end: int, level: float) -> int | None:
    """The last index up to ``end`` whose value is at least ``level`` (None if none is), looked for
    backwards a slice at a time: the balance may stand at its peak for most of a long run."""
    while end >= 0:
        start = max(0, end + 1 - tick_chunks.CHUNK)
        found = np.flatnonzero(values[start : end + 1] >= level)
        if len(found):
            return start + int(found[-1])
        end = start - 1
    return None


def _page_data(result: "BacktestResult", closed: dict, kinds: list[str]) -> tuple[dict, str, str]:
    """The JSON part of the page's data and its two packed blocks of columns (see report_data.py)."""
    config = result.config
    times = np.asarray(result.times)
    t = MsTimes(times)
    prices = np.asarray(result.prices, dtype=np.float64)
    equity = np.asarray(result.equity, dtype=np.float64)
    volume = traded_volume(result.volumes) if result.volumes is not None else np.zeros(len(t))
    # Two blocks: the candles and variables the whole view needs, and the ticks, which only a view
    # zoomed in far enough draws; the page inflates the second after its first drawing.
    pack = Packer()
    quantum = config.pricetick
    quotes = result.bids is not None and result.asks is not None
    tick_spec, tick_block = _tick_block(times, prices, result.bids if quotes else None, result.asks, volume, quantum)
    traded = prices != 0  # a quote without a trade has no last price to draw
    levels = []
    # Copies of the columns only when some ticks are left out (each is as large as a column).
    drawn = (t, prices, volume) if traded.all() else (t[traded], prices[traded], volume[traded])
    del traded
    for n, (label, c) in enumerate(candle_levels(*drawn)):
        pack.times(f"L{n}t", c["t"])
        for key in "ohlc":
            pack.prices(f"L{n}{key}", c[key], quantum)
        pack.floats(f"L{n}v", c["v"], "f4")
        levels.append(label)
    del drawn, volume
    recorded = result.variables
    lines = [name for name, values in recorded.numeric.items() if np.isfinite(values).any()]
    if lines:
        pack.times("vt", ms(recorded.times))
        for name in lines:
            pack.floats(f"v:{name}", recorded.numeric[name])
    keep = envelope_indices(times, equity, MAX_LINE_POINTS)
    drawdown = tick_chunks.falls(equity, float(config.capital))
    keep_dd = envelope_indices(times, drawdown, MAX_LINE_POINTS)
    day_starts = t[tick_chunks.run_starts(len(t), lambda s, e: t[s:e] // 86_400_000)]
    data = dict(
        columns=pack.spec,
        tick_columns=tick_spec,
        tick_count=len(t),
        span=[int(t[0]), int(t[-1])] if len(t) else [0, 1],
        quotes=quotes,
        levels=levels,
        lines=lines,
        decimals=_decimals(quantum) if quantum > 0 else 2,
        gaps=[[int(s.astype("M8[ms]").astype(np.int64)), n] for s, n in session_gaps(times)],
        days=day_starts.tolist(),
        fills=_fill_marks(result, closed, kinds),
        trips=_round_trips(result),
        balance=dict(x=t[keep].tolist(), y=equity[keep].tolist()),
        drawdown=dict(x=t[keep_dd].tolist(), y=drawdown[keep_dd].tolist()),
        capital=float(config.capital),
        size=float(config.size),
        # Position and cash after each fill, for the balance at any tick: cash + position x last x size.
        ledger=dict(
            t=ms([f.datetime for f in result.fills]).tolist(),
            pos=[f.pos for f in result.fills],
            cash=[f.cash for f in result.fills],
        ),
        marks=_equity_marks(times, t, equity, config.capital, drawdown),
    )
    return data, pack.block(), tick_block


# The packed ticks of the last page written, for the next page on the same ticks: a sweep's worker
# writes the pages of its best trials, all on one test period, and packing the ticks is a large
# part of a page's work. Found by the columns' contents (a digest of their bytes), so that a page never
# gets other ticks than its own, and holding the packed text only, never a column.
_last_ticks: dict[tuple, tuple[list, str]] = {}


def _tick_block(
    times: np.ndarray,
    prices: np.ndarray,
    bids: np.ndarray | None,
    asks: np.ndarray | None,
    volume: np.ndarray,
    quantum: float,
) -> tuple[list, str]:
    """(the block's columns, the block) of the ticks: times, last prices, the quotes when ``bids``, volumes."""
    columns = (times, prices, bids, asks, volume) if bids is not None else (times, prices, volume)
    key = (float(quantum), *(_contents(c) for c in columns))
    found = _last_ticks.get(key)
    if found is None:
        ticks = Packer()
        ticks.times("t", MsTimes(times))
        ticks.prices("last", prices, quantum)
        if bids is not None:
            ticks.prices("bid", bids, quantum)
            ticks.prices("ask", asks, quantum)  # type: ignore[arg-type]  # given with the bids
        ticks.floats("vol", volume, "f4")
        found = (ticks.spec, ticks.block())
        _last_ticks.clear()
        _last_ticks[key] = found
    return found


def _contents(column: Any) -> tuple[str, int, bytes]:
    a = np.ascontiguousarray(column)
    return a.dtype.str, len(a), hashlib.blake2b(a.view(np.uint8).reshape(-1).data, digest_size=16).digest()


def _daily_data(result: "BacktestResult") -> dict:
    daily = result.daily
    return dict(
        dates=[str(d) for d in np.asarray(daily.date).astype("M8[D]")],
        net=np.asarray(daily.net_pnl, dtype=np.float64).tolist(),
        trades=np.asarray(daily.trade_count, dtype=np.float64).tolist(),
        costs=(np.asarray(daily.commission, dtype=np.float64) + np.asarray(daily.slippage, dtype=np.float64)).tolist(),
        balance=np.asarray(daily.balance, dtype=np.float64).tolist(),
        bins=histogram_bins(len(daily)),
    )


def _statistics_table(summary: "Summary") -> str:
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


def _trade_table(result: "BacktestResult", closed: dict, kinds: list[str]) -> str:
    """The trade list's HTML. The page carries it as the text of a script element, which the
    browser reads past without building thousands of rows before the panels are drawn, and puts
    it in afterwards; every cell is escaped, so the text holds no closing script tag."""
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


def write_report(
    result: "BacktestResult",
    path: str | os.PathLike[str],
    strategy: str | None = None,
    data: str | None = None,
    library: str | os.PathLike[str] | None = None,
) -> Path:
    """Writes the report of ``result`` to ``path``. ``strategy`` and ``data`` name the strategy
    and the data set in the headings (default: the strategy name and the data file). The page loads
    the charting library from ``library`` (default: a copy put beside the page), by a relative path,
    so that the folder opens offline."""
    path = Path(path)
    library = Path(library) if library is not None else share_library(path.parent)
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
    page_data, columns, tick_columns = _page_data(result, closed, kinds)
    page = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{html.escape(title)}</title>
{style("report.css")}
{library_tag(library, path)}
</head>
<body>
<h1>{html.escape(strategy)} on {html.escape(config.vt_symbol)}: {html.escape(rule)} fills</h1>
<dl class="run">{run}</dl>
<h2>Price, volume, round trips, balance and drawdown</h2>
<p class="hint">Drag to zoom, double-click for the whole test; zoomed in far enough, every tick is drawn with the
bid/ask band. Buys are upward, sells downward triangles; entries filled, exits hollow; lines join each
entry to its exit (green: the round trip won).</p>
<div id="market" class="plot"></div>
<h2>Daily net PnL</h2>
<div id="daily" class="plot"></div>
<h2>Statistics</h2>
{_statistics_table(summary)}
<h2>Trades ({len(result.fills):,} fills)</h2>
<div class="scroll" id="trade-list"></div>
<script type="text/html" id="trade-rows">{_trade_table(result, closed, kinds)}</script>
{json_script("report-data", page_data)}
{json_script("daily-data", _daily_data(result))}
<script type="application/octet-stream" id="report-columns">"""
    # Written piece by piece: the page joined into one text, and that encoded, would be two more
    # copies of its packed columns (megabytes for millions of ticks).
    pieces = (
        page,
        columns,
        '</script>\n<script type="application/octet-stream" id="report-ticks">',
        tick_columns,
        f"</script>\n{script('report.js')}\n</body>\n</html>\n",
    )
    with open(path, "w", encoding="utf-8") as f:
        for piece in pieces:
            f.write(piece)
    return path
