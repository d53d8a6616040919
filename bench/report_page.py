"""What the report costs as tests grow: page size, time to write it and the chart, time to draw it.

    .venv/bin/python bench/report_page.py [--days 1 10 80] [--no-browser] [--strict]

Builds results of 1, 10 and 80 trading days of one tick a second (six hours a day, 1.73 million
ticks for 80 days) with quotes, a fill about every ten minutes and a strategy variable recorded
every minute, through the same result builder the engine uses, and prints one row per size:
ticks, fills, the page's size (its data: the charting library is one shared file beside it, whose
size is printed once), seconds to write report.html and equity.png, and seconds from navigation
until headless Chromium has drawn the page (cold: the first load, which also compiles the library;
warm: the second), until the trade list (put in after the panels) has been laid out, then seconds to
redraw the panels zoomed to 30 minutes (every tick) and back.
Targets: report.html written in at most 2 s and drawn in at most 3 s for 80 days; --strict exits 1
on a miss.
"""

import argparse
import shutil
import tempfile
import time
from datetime import datetime
from pathlib import Path

import numpy as np
from orvan_ctastrategy.qmr import Direction, Offset
from selenium.webdriver.support.ui import WebDriverWait
from wq_backtest.output.pages.chart import write_chart
from wq_backtest.output.pages.report import write_report
from wq_backtest.results.record import build_result
from wq_backtest.run.config import BacktestConfig
from wq_backtest.run.engine import RunRecord
from wq_backtest.run.ledger import Ledger
from wq_backtest.run.variables import StrategyVariables

SESSIONS = ((9 * 3600, 11 * 3600 + 1800), (13 * 3600 + 1800, 15 * 3600), (21 * 3600, 23 * 3600))


def synthetic_result(days: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    dates = np.arange(np.datetime64("2024-01-01"), np.datetime64("2026-01-01"))
    dates = dates[np.is_busday(dates)][:days]
    seconds = np.concatenate([np.arange(a, b) for a, b in SESSIONS]).astype("m8[s]")
    times = (dates.astype("M8[s]")[:, None] + seconds[None, :]).ravel().astype("M8[us]")
    prices = 3500.0 + np.cumsum(rng.choice([-1.0, 0.0, 1.0], len(times), p=[0.1, 0.8, 0.1]))
    config = BacktestConfig()
    ledger = Ledger(config.capital, config.size, config.rate, config.slippage)
    pos = 0
    for k, i in enumerate(range(300, len(times), 600)):
        if pos == 0:
            direction, offset = (Direction.LONG if rng.random() < 0.5 else Direction.SHORT), Offset.OPEN
        else:
            direction, offset = (Direction.SHORT if pos > 0 else Direction.LONG), Offset.CLOSE
        moment = times[i].astype(datetime)
        ledger.book(i, moment, str(k + 1), f"BENCH.{k + 1}", direction, offset, float(prices[i]), 1)
        pos = ledger.pos
    return build_result(
        RunRecord(
            config=config,
            parameters={},
            source="synthetic",
            started=True,
            started_at=None,
            elapsed=0.0,
            fill_rule="last",
            fills=ledger.fills,
            orders=ledger.fills,
            logs=[],
            times=times,
            prices=prices,
            begin=0,
            history_bars=0,
            strategy_events=0,
            rejected=0,
            quote_fills=0,
            end_position=ledger.pos,
            bids=prices - 1.0,
            asks=prices.copy(),
            volumes=_running_volume(times, rng),
            variables=_ema_every_minute(times, prices),
        )
    )


def _running_volume(times, rng):
    day = times.astype("M8[D]")
    traded = rng.integers(0, 5, len(times)).astype(np.float64)
    total = np.cumsum(traded)
    first = np.flatnonzero(np.r_[True, day[1:] != day[:-1]])
    return total - np.repeat(total[first] - traded[first], np.diff(np.r_[first, len(times)]))


def _ema_every_minute(times, prices):
    at = np.flatnonzero(np.r_[True, times.astype("M8[m]")[1:] != times.astype("M8[m]")[:-1]])
    ema, out = float(prices[0]), []
    for p in prices[at]:
        ema = ema + (p - ema) * 2 / 11
        out.append(ema)
    return StrategyVariables(times[at], {"EMA10": np.array(out)})


def _browser():
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1800"):
        options.add_argument(arg)
    return webdriver.Chrome(
        options=options, service=webdriver.ChromeService(executable_path=shutil.which("chromedriver"))
    )


def draw_seconds(driver, page: Path) -> float:
    """Seconds from navigation until the page has drawn its panels (it inflates its data first)."""
    driver.get(page.as_uri())
    WebDriverWait(driver, 120).until(lambda d: d.execute_script(_READY))
    return float(driver.execute_script("return +document.getElementById('market').dataset.readyAt")) / 1000


_READY = "var g = document.getElementById('market'); return !!(g && g.dataset.ready);"


def listed_seconds(driver) -> float:
    """Seconds from navigation until the trade list, put in after the panels, has been laid out."""
    WebDriverWait(driver, 120).until(
        lambda d: d.execute_script("return !!document.getElementById('market').dataset.listedAt")
    )
    return float(driver.execute_script("return +document.getElementById('market').dataset.listedAt")) / 1000


def zoom_seconds(driver, lo, hi) -> float:
    """Seconds to redraw the time panels for [lo, hi] (milliseconds), as a drag would ask."""
    return driver.execute_async_script(
        "var done = arguments[2], g = document.getElementById('market'), t = performance.now();"
        "g.showRange(arguments[0], arguments[1]).then(function () { done((performance.now() - t) / 1000); });",
        lo,
        hi,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--days", type=int, nargs="+", default=[1, 10, 80])
    parser.add_argument("--no-browser", action="store_true")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    from wq_backtest.output.pages.library import library_source

    print(f"charting library, one shared file beside the reports: {library_source().stat().st_size / 1e6:.2f} MB")
    driver = None if args.no_browser or not shutil.which("chromedriver") else _browser()
    print(
        f"{'days':>5} {'ticks':>10} {'fills':>6} {'page MB':>8} {'report s':>9} "
        f"{'chart s':>8} {'draw s (cold)':>14} {'draw s (warm)':>14} {'list s (warm)':>14} {'zoom 30 min s':>14} "
        f"{'zoom out s':>11}"
    )
    misses = []
    try:
        with tempfile.TemporaryDirectory() as folder:
            for days in args.days:
                result = synthetic_result(days)
                page = Path(folder) / f"report{days}.html"
                t = time.perf_counter()
                write_report(result, page)
                report_s = time.perf_counter() - t
                t = time.perf_counter()
                write_chart(result, Path(folder) / f"equity{days}.png")
                chart_s = time.perf_counter() - t
                size = page.stat().st_size
                cold = warm = listed = zoom = out = float("nan")
                if driver is not None:
                    cold, warm = draw_seconds(driver, page), draw_seconds(driver, page)
                    listed = listed_seconds(driver)
                    t0 = int(result.times[len(result.times) // 2].astype("M8[ms]").astype(np.int64))
                    zoom = zoom_seconds(driver, t0, t0 + 30 * 60_000)
                    first, last = (int(result.times[i].astype("M8[ms]").astype(np.int64)) for i in (0, -1))
                    out = zoom_seconds(driver, first, last)
                print(
                    f"{days:>5} {len(result.times):>10,} {len(result.fills):>6,} {size / 1e6:>8.2f} "
                    f"{report_s:>9.2f} {chart_s:>8.2f} {cold:>14.2f} {warm:>14.2f} {listed:>14.2f} {zoom:>14.2f} {out:>11.2f}"
                )
                if days >= 80 and (report_s > 2.0 or cold > 3.0):
                    misses.append(days)
    finally:
        if driver is not None:
            driver.quit()
    print("targets (80 days: written <= 2 s, drawn <= 3 s):", "missed" if misses else "met")
    if args.strict and misses:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
