"""The embedded default data set: six trading days of simulated ticks.

The ticks come from a fixed seed through integer arithmetic only (random's
getrandbits, no floating point), so the text is the same on every machine and
Python version. The committed file default_ticks.csv.gz (beside this module) holds that text;
regenerate it with

    python -m wq_backtest.data.sample_data            (writes the file)
    python -m wq_backtest.data.sample_data --check    (exit 1 if the file differs)

The quote wanders in whole price ticks, with spells of up- and down-trend
and of calm and busy trading, and trades hit its bid or its ask, so that
minute-bar moving averages cross often and limit orders at the last price
get filled.
Sessions: 09:00-10:15, 10:30-11:30, 13:30-15:00; a tick every 0.5 to 4 s.
"""

import argparse
import gzip
import io
import random
import sys
from collections.abc import Sequence
from datetime import date, datetime, timedelta
from pathlib import Path

from .default_data import DEFAULT_FILE

SEED = 20240304
FIRST_DAY = date(2024, 3, 4)
DAYS = 6
START_PRICE = 3500  # in price ticks of 1.0
SESSIONS = (((9, 0), (10, 15)), ((10, 30), (11, 30)), ((13, 30), (15, 0)))
HEADER = "datetime,last_price,volume,bid_price_1,ask_price_1"


# Weights of a move of -2, -1, 0, +1, +2 ticks, by trend (-1, 0, +1) and by
# activity (0 calm, 1 busy).
_STEP_WEIGHTS = {
    (-1, 0): (1, 5, 14, 4, 1),
    (0, 0): (1, 4, 14, 4, 1),
    (1, 0): (1, 4, 14, 5, 1),
    (-1, 1): (4, 8, 6, 7, 3),
    (0, 1): (3, 8, 6, 8, 3),
    (1, 1): (3, 7, 6, 8, 4),
}


class _IntegerRandom:
    """Draws from a seeded Mersenne Twister through getrandbits only."""

    def __init__(self, seed: int) -> None:
        self._bits = random.Random(seed).getrandbits

    def below(self, n: int) -> int:
        """A uniform integer in [0, n)."""
        k = n.bit_length()
        while True:
            r = self._bits(k)
            if r < n:
                return r

    def weighted(self, weights: Sequence[int]) -> int:
        r = self.below(sum(weights))
        for i, w in enumerate(weights):
            if r < w:
                return i
            r -= w
        raise AssertionError("unreachable")


def _trading_days() -> list[date]:
    day, days = FIRST_DAY, list[date]()
    while len(days) < DAYS:
        if day.weekday() < 5:
            days.append(day)
        day += timedelta(days=1)
    return days


def _format_time(moment: datetime, half_seconds: int) -> str:
    return f"{moment:%Y-%m-%d %H:%M:%S}.{500 if half_seconds % 2 else 0:03d}"


def generate_default_csv() -> str:
    """The default data set as CSV text (with a final newline)."""
    rng = _IntegerRandom(SEED)
    price, trend, busy = START_PRICE, 0, 0
    out = [HEADER]
    for day in _trading_days():
        running = 0
        for (h0, m0), (h1, m1) in SESSIONS:
            start = datetime(day.year, day.month, day.day, h0, m0)
            length = ((h1 - h0) * 60 + (m1 - m0)) * 120  # in half seconds
            t = rng.below(4)
            while t < length:
                if rng.below(300) == 0:
                    trend = rng.below(3) - 1
                if rng.below(200) == 0:
                    busy = 1 - busy
                price += rng.weighted(_STEP_WEIGHTS[trend, busy]) - 2
                # Keep the walk in a band so a long trend cannot run away.
                if price < START_PRICE - 150:
                    trend = 1
                elif price > START_PRICE + 150:
                    trend = -1
                running += 1 + rng.below(8) + busy * rng.below(24)
                # The quote is one tick wide; trades hit either side of it, so
                # the last price bounces between bid and ask.
                bid, ask = price, price + 1
                last = ask if rng.below(2) else bid
                moment = start + timedelta(seconds=t // 2)
                out.append(f"{_format_time(moment, t)},{last}.0,{running},{bid}.0,{ask}.0")
                t += 1 + rng.below(8)
    return "\n".join(out) + "\n"


def gzip_bytes(text: str) -> bytes:
    """Gzip with no time stamp or file name inside, so equal text gives equal bytes."""
    buffer = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=buffer, compresslevel=9, mtime=0) as f:
        f.write(text.encode("utf-8"))
    return buffer.getvalue()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m wq_backtest.data.sample_data", description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed file instead of writing it")
    parser.add_argument("--out", type=Path, default=DEFAULT_FILE, help=f"file to write (default {DEFAULT_FILE})")
    args = parser.parse_args(argv)
    text = generate_default_csv()
    if args.check:
        with gzip.open(args.out, "rt", encoding="utf-8", newline="") as f:
            same = f.read() == text
        print(f"{args.out}: {'up to date' if same else 'DIFFERS from the generator'}")
        return 0 if same else 1
    args.out.write_bytes(gzip_bytes(text))
    print(f"wrote {args.out} ({text.count(chr(10)) - 1} ticks)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
