"""The long default data set: 63 trading days of simulated ticks with quotes, in regimes.

Sixty days are tested after the three that the strategy loads as history,
enough for a sweep's overfitting statistics and a walk-forward of several
windows to mean something. The quick six-day set (sample_data.py) stays the
single run's default; sweeps and walk-forward analyses default to this one.

It is not stored in the repository: default_long_file() writes it as a
Parquet file into the cache folder the first time it is asked for and hands
back that file from then on. The ticks come from a fixed seed through integer
arithmetic only (random's getrandbits drawn as 64-bit words, numpy integer
sums; prices are whole ticks), so the columns are the same on every machine
and Python version; the version in the file name changes whenever the
generator does.

Regimes last three to eight trading days each, in an order drawn from the
seed, and are of three kinds:
  trend     the quote drifts one way, about 35 ticks a day, calm trading;
            trends take turns up and down;
  range     the quote wanders but stays within 40 ticks of the level the
            spell began at (a walk reflected at both edges);
  volatile  no drift, steps of up to three ticks, ticks twice as often and
            more volume.
Sessions: 09:00-10:15, 10:30-11:30, 13:30-15:00, as in the quick set.
"""

import os
import random
import tempfile
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from datetime import date, datetime, timedelta
from pathlib import Path

import numpy as np

from .sample_data import SESSIONS

VERSION = 1
SEED = 20250106
FIRST_DAY = date(2025, 1, 6)
DAYS = 63
START_PRICE = 4000  # in price ticks of 1.0
FILE_NAME = f"regimes-v{VERSION}-{DAYS}d.parquet"
REGIMES = ("trend", "range", "volatile")

# A step is drawn by indexing one of these 1024-entry tables with ten random bits;
# each table lists the steps (in ticks) in the proportions of its weights. The
# trend tables lean by 6 in 1024, a drift of about 40 ticks a day against a
# day's spread of about 70.


def _table(weights: Iterable[tuple[int, int]]) -> np.ndarray:
    """(step, weight) pairs whose weights sum to 1024 -> the lookup table."""
    table: list[int] = []
    for step, weight in weights:
        table += [step] * weight
    if len(table) != 1024:
        raise AssertionError(f"weights sum to {len(table)}, not 1024")
    return np.array(table, dtype=np.int64)


_CALM = ((-2, 32), (-1, 208), (0, 544), (1, 208), (2, 32))
_TABLES = {
    ("trend", 1): _table(((-2, 32), (-1, 205), (0, 544), (1, 211), (2, 32))),
    ("trend", -1): _table(((-2, 32), (-1, 211), (0, 544), (1, 205), (2, 32))),
    ("range", 0): _table(_CALM),
    ("volatile", 0): _table(((-3, 16), (-2, 64), (-1, 224), (0, 416), (1, 224), (2, 64), (3, 16))),
}
RANGE_BAND = 40  # a range spell's quote stays within this many ticks of the level it began at
SESSION_LENGTHS = tuple(((h1 - h0) * 60 + (m1 - m0)) * 120 for (h0, m0), (h1, m1) in SESSIONS)  # half seconds


@dataclass(frozen=True)
class Spell:
    regime: str  # one of REGIMES
    days: int
    direction: int  # +1 or -1 for a trend, 0 otherwise


def trading_days() -> list[date]:
    """The data set's trading days: weekdays from FIRST_DAY."""
    day, days = FIRST_DAY, list[date]()
    while len(days) < DAYS:
        if day.weekday() < 5:
            days.append(day)
        day += timedelta(days=1)
    return days


def spells(bits: Callable[[int], int]) -> list[Spell]:
    """The regimes in order, covering DAYS days; no regime follows itself, trends take turns up and down."""
    out: list[Spell]
    last: str | None
    out, covered, last = [], 0, None
    heading = 1 if bits(1) else -1
    while covered < DAYS:
        regime = REGIMES[bits(8) % 3]
        if regime == last:
            regime = REGIMES[(REGIMES.index(regime) + 1 + bits(1)) % 3]
        length = min(3 + bits(8) % 6, DAYS - covered)
        direction = 0
        if regime == "trend":
            direction, heading = heading, -heading
        out.append(Spell(regime, length, direction))
        covered += length
        last = regime
    return out


def regime_of_each_day() -> list:
    """[(trading day, regime, direction)] of the whole set, as the generator lays them out."""
    rng = random.Random(SEED)
    days = iter(trading_days())
    return [(next(days), s.regime, s.direction) for s in spells(rng.getrandbits) for _ in range(s.days)]


def _words(bits: Callable[[int], int], n: int) -> np.ndarray:
    """``n`` 64-bit words of the generator's stream, in one draw."""
    return np.frombuffer(bits(64 * n).to_bytes(8 * n, "little"), dtype="<u8").astype(np.uint64)


def _fold(walk: np.ndarray, band: float) -> np.ndarray:
    """A walk reflected into [-band, band]: what a quote bouncing between support and resistance does."""
    period = 4 * band
    x = np.mod(walk + band, period)
    return band - np.abs(x - 2 * band)


def _session(bits: Callable[[int], int], day: date, session: int, busy: bool) -> tuple[np.ndarray, np.ndarray]:
    """(times, words) of one session: the tick times and one random word per tick."""
    (h0, m0), _ = SESSIONS[session]
    length = SESSION_LENGTHS[session]
    words = _words(bits, length)  # a tick is at least half a second after the one before: enough words
    gap = 1 + ((words >> np.uint64(15)) & np.uint64(7)).astype(np.int64)
    if busy:
        gap = (gap + 1) // 2
    t = int(bits(2)) + np.r_[0, np.cumsum(gap[:-1])]
    keep = t < length
    start = np.datetime64(datetime(day.year, day.month, day.day, h0, m0), "us")
    return start + t[keep] * np.timedelta64(500_000, "us"), words[keep]


def generate_columns() -> dict:
    """The long data set as columns: datetime (datetime64[us]), last_price, volume, bid_price_1, ask_price_1."""
    rng = random.Random(SEED)
    bits = rng.getrandbits
    plan = spells(bits)
    days = iter(trading_days())
    times, last, volume, bid = [], [], [], []
    price = START_PRICE
    for spell in plan:
        busy = spell.regime == "volatile"
        table = _TABLES[spell.regime, spell.direction]
        level = price
        spell_times, spell_words, day_of_tick = [], [], []
        for k in range(spell.days):
            day = next(days)
            for session in range(len(SESSIONS)):
                t, w = _session(bits, day, session, busy)
                spell_times.append(t)
                spell_words.append(w)
                day_of_tick.append(np.full(len(t), k))
        words = np.concatenate(spell_words)
        steps = table[(words & np.uint64(1023)).astype(np.int64)]
        walk = np.cumsum(steps)
        if spell.regime == "range":
            path = level + _fold(walk, RANGE_BAND)
        else:
            path = level + walk
        path = np.maximum(path, START_PRICE // 4)  # a long fall cannot take the price to nothing
        price = int(path[-1])
        increment = 1 + ((words >> np.uint64(6)) & np.uint64(7)).astype(np.int64)
        if busy:
            increment += ((words >> np.uint64(9)) & np.uint64(31)).astype(np.int64)
        # Volume is the running total of each trading day.
        days_of = np.concatenate(day_of_tick)
        running = np.cumsum(increment)
        first = np.r_[True, days_of[1:] != days_of[:-1]]
        base = np.maximum.accumulate(np.where(first, running - increment, 0))
        times.append(np.concatenate(spell_times))
        volume.append(running - base)
        # The quote is one tick wide; trades hit either side of it.
        hit_ask = ((words >> np.uint64(14)) & np.uint64(1)).astype(bool)
        last.append(np.where(hit_ask, path + 1, path))
        bid.append(path)
    bid_price = np.concatenate(bid).astype(np.float64)
    return {
        "datetime": np.concatenate(times),
        "last_price": np.concatenate(last).astype(np.float64),
        "volume": np.concatenate(volume).astype(np.float64),
        "bid_price_1": bid_price,
        "ask_price_1": bid_price + 1.0,
    }


def write_parquet(path: str | os.PathLike[str]) -> Path:
    """Writes the long data set to ``path`` as Parquet (the loader reads it as it reads the CSV form)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    columns = generate_columns()
    table = pa.table(
        {
            "datetime": pa.array(columns["datetime"], type=pa.timestamp("us")),
            **{name: pa.array(columns[name], type=pa.float64()) for name in list(columns)[1:]},
        }
    )
    pq.write_table(table, path, compression="zstd")
    return Path(path)


def _whole(path: Path) -> bool:
    """Whether ``path`` is a file that begins and ends as a Parquet file does.

    A power loss or a full disk can leave the file empty or cut short; such a
    file is written again rather than refused by every later run.
    """
    try:
        with open(path, "rb") as f:
            head = f.read(4)
            f.seek(-4, os.SEEK_END)
            return head == f.read(4) == b"PAR1"
    except OSError:  # missing, or shorter than the two marks
        return False


def default_long_file(cache_dir: str | os.PathLike[str] | None = None) -> Path:
    """The long data set's file in ``cache_dir`` (default: the column cache's folder), made if missing.

    The file is written under a temporary name and renamed into place, so
    that two commands starting at once each see a whole file (the same one);
    one found damaged (not a whole Parquet file) is written again.
    """
    from .column_cache import default_cache_dir

    folder = (Path(cache_dir) if cache_dir is not None else default_cache_dir()) / "generated"
    path = folder / FILE_NAME
    if _whole(path):
        return path
    folder.mkdir(parents=True, exist_ok=True)
    handle, scratch = tempfile.mkstemp(prefix=".new-", suffix=".parquet", dir=folder)
    os.close(handle)
    try:
        write_parquet(scratch)
        os.replace(scratch, path)
    except BaseException:
        Path(scratch).unlink(missing_ok=True)
        raise
    return path
