"""Writes the sample files of this folder from the embedded default data set.

Three shapes data vendors commonly export, made from the same simulated
ticks (every 8th tick of the six trading days) and their minute bars, so that
reading any of them through the data adapter gives back the same market:

    ticks_semicolon.csv  Date;Time;Last;Size;Bid;Ask  dates 2024.03.04, per-trade sizes
    ticks_epoch_ms.csv   timestamp,price,qty          epoch milliseconds (UTC), per-trade sizes
    bars_us_end.csv      Date,Time,Open,High,Low,Close,Volume  US dates, bars stamped at their end

    python samples/make_samples.py            (writes the files)
    python samples/make_samples.py --check    (exit 1 if a file differs)
"""

import argparse
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path
from zoneinfo import ZoneInfo

import numpy as np
from wq_backtest import DEFAULT_FILE, load_market_data
from wq_backtest.run.minute_bars import minute_bars

HERE = Path(__file__).resolve().parent
EVERY = 8  # keep every 8th tick: small files, still several crossings a day
EXCHANGE_ZONE = ZoneInfo("Asia/Shanghai")


def _thinned():
    ticks = load_market_data(DEFAULT_FILE, use_cache=False).ticks
    keep = np.arange(0, len(ticks), EVERY)
    times = ticks.times[keep].astype("M8[us]").astype(datetime)
    running = ticks.volume[keep]
    day = ticks.times[keep].astype("M8[D]")
    new_day = np.r_[True, day[1:] != day[:-1]]
    # What traded since the previous kept tick: the running total's growth, the whole total on a new day.
    sizes = np.where(new_day, running, np.r_[running[0], np.diff(running)])
    return ticks, times, ticks.last_price[keep], sizes, ticks.bid_price_1[keep], ticks.ask_price_1[keep]


def _num(x):
    return f"{x:g}"


def semicolon_ticks(times, prices, sizes, bids, asks):
    lines = ["Date;Time;Last;Size;Bid;Ask"]
    for t, p, s, b, a in zip(times, prices, sizes, bids, asks):
        lines.append(f"{t:%Y.%m.%d};{t:%H:%M:%S}.{t.microsecond // 1000:03d};{_num(p)};{_num(s)};{_num(b)};{_num(a)}")
    return "\n".join(lines) + "\n"


def epoch_ticks(times, prices, sizes):
    lines = ["timestamp,price,qty"]
    for t, p, s in zip(times, prices, sizes):
        utc = t.replace(tzinfo=EXCHANGE_ZONE).astimezone(timezone.utc)
        ms = int(utc.timestamp() * 1000 + 0.5)
        lines.append(f"{ms},{_num(p)},{_num(s)}")
    return "\n".join(lines) + "\n"


def us_bars(ticks):
    bars = minute_bars(ticks)
    lines = ["Date,Time,Open,High,Low,Close,Volume"]
    for t, o, h, low, c, v in zip(
        bars.times.astype("M8[us]").astype(datetime), bars.open, bars.high, bars.low, bars.close, bars.volume
    ):
        end = t + timedelta(minutes=1)
        lines.append(f"{end:%m/%d/%Y},{end:%H:%M},{_num(o)},{_num(h)},{_num(low)},{_num(c)},{_num(v)}")
    return "\n".join(lines) + "\n"


def texts():
    ticks, times, prices, sizes, bids, asks = _thinned()
    return {
        "ticks_semicolon.csv": semicolon_ticks(times, prices, sizes, bids, asks),
        "ticks_epoch_ms.csv": epoch_ticks(times, prices, sizes),
        "bars_us_end.csv": us_bars(ticks),
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 if a file differs from what would be written")
    args = parser.parse_args(argv)
    differ = []
    for name, text in texts().items():
        path = HERE / name
        if args.check:
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                differ.append(name)
        else:
            path.write_text(text, encoding="utf-8")
    if differ:
        print(f"differ from what make_samples.py writes: {', '.join(differ)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
