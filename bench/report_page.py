"""What the report costs as tests grow: page size, time to write it and the chart, time to draw it.

    .venv/bin/python bench/report_page.py [--days 1 10 80] [--no-browser]

Builds results of 1, 10 and 80 trading days of one tick a second (six hours a day) with a fill
about every ten minutes, through the same result builder the engine uses, and prints one row per
size: ticks, fills, the page's size and how much of it is data (the rest is the charting library),
seconds to write report.html and equity.png, and seconds until headless Chromium has drawn the page
(warm: the second load, the first includes compiling the library).
"""

import argparse
import shutil
import tempfile
import time
from datetime import datetime
from pathlib import Path

import numpy as np
from orvan_ctastrategy.qmr import Direction, Offset
from wq_backtest.output.chart import write_chart
from wq_backtest.output.html_report import write_report
from wq_backtest.results.record import build_result
from wq_backtest.run.config import BacktestConfig
from wq_backtest.run.engine import RunRecord
from wq_backtest.run.ledger import Ledger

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
        )
    )


def _browser():
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1800"):
        options.add_argument(arg)
    return webdriver.Chrome(
        options=options, service=webdriver.ChromeService(executable_path=shutil.which("chromedriver"))
    )


def draw_seconds(driver, page: Path) -> float:
    driver.get(page.as_uri())  # returns once the page's scripts, the plotting among them, have run
    return driver.execute_script("return performance.getEntriesByType('navigation')[0].loadEventEnd") / 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--days", type=int, nargs="+", default=[1, 10, 80])
    parser.add_argument("--no-browser", action="store_true")
    args = parser.parse_args()
    from plotly.offline import get_plotlyjs

    library = len(get_plotlyjs().encode("utf-8"))
    driver = None if args.no_browser or not shutil.which("chromedriver") else _browser()
    print(
        f"{'days':>5} {'ticks':>10} {'fills':>6} {'page MB':>8} {'data MB':>8} {'report s':>9} "
        f"{'chart s':>8} {'draw s (cold)':>14} {'draw s (warm)':>14}"
    )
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
                cold = warm = float("nan")
                if driver is not None:
                    cold, warm = draw_seconds(driver, page), draw_seconds(driver, page)
                print(
                    f"{days:>5} {len(result.times):>10,} {len(result.fills):>6,} {size / 1e6:>8.2f} "
                    f"{(size - library) / 1e6:>8.2f} {report_s:>9.2f} {chart_s:>8.2f} {cold:>14.2f} {warm:>14.2f}"
                )
    finally:
        if driver is not None:
            driver.quit()


if __name__ == "__main__":
    main()
