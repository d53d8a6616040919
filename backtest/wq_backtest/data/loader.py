"""One entry point for market data: CSV (plain or gzipped, through the column cache) or Parquet."""

import os
from collections.abc import Callable
from pathlib import Path

from ..errors import display_path
from .column_cache import ColumnCache, wait_for_writes  # noqa: F401 (wait_for_writes is for callers)
from .market_data import MarketData

PARQUET_SUFFIXES = (".parquet", ".pq")
# Below this size parsing is as quick as mapping a cache entry; not worth the disk.
MIN_CACHED_BYTES = 1 << 20


def _note_to_stderr(text) -> None:
    import sys

    sys.stderr.write(f"wq-backtest: note: {text}\n")


def load_market_data(
    path: str | os.PathLike[str],
    cache_dir: str | os.PathLike[str] | None = None,
    use_cache: bool = True,
    note: Callable[[str], object] | None = None,
) -> MarketData:
    """Loads a tick or bar file; bars come back with the ticks they replay as.

    A CSV file is served from its columnar copy in ``cache_dir`` (default: the
    user's cache directory) when that copy is of the file as it is now, and
    leaves one after parsing; ``use_cache=False`` neither reads nor writes it.
    A damaged cache entry is dropped and the file parsed again; ``note(text)``
    (default: a line on stderr) is told so.
    """
    data = _load(Path(path), cache_dir, use_cache, note)
    shown = display_path(path)
    if shown != str(path):  # a name that is not UTF-8: the outputs name it in text they can hold
        for series in (data.ticks, data.bars):
            if series is not None:
                series.source = shown
    return data


def _load(path, cache_dir, use_cache, note) -> MarketData:
    from . import csv_loader, parquet_loader
    from .bar_replay import replay_bars

    path = Path(path)
    if path.suffix.lower() in PARQUET_SUFFIXES:
        try:
            return parquet_loader.read_parquet_file(path)
        finally:
            _give_back_parse_memory()
    cache = None
    if use_cache:
        try:
            big_enough = path.stat().st_size >= MIN_CACHED_BYTES
        except OSError:
            big_enough = False  # the reader below says what is wrong with the file
        cache = ColumnCache(cache_dir) if big_enough else None
    entry = cache.entry(path) if cache is not None else None
    if cache is not None and entry is not None:
        hit = cache.load(path, entry)
        if hit is not None:
            kind, series, ignored = hit
            if kind == "tick":
                return MarketData(ticks=series, ignored_columns=ignored)
            return MarketData(ticks=replay_bars(series), bars=series, ignored_columns=ignored)
        if cache.damage is not None:
            (note or _note_to_stderr)(
                f"the cached copy of {display_path(path)} was damaged ({cache.damage}); read the file again"
            )
    try:
        data = csv_loader.read_csv_file(path)
    finally:
        _give_back_parse_memory()
    if cache is not None and entry is not None:
        kind = data.kind
        cache.store_in_background(path, entry, kind, data.ticks if kind == "tick" else data.bars, data.ignored_columns)
    return data


def _give_back_parse_memory() -> None:
    # The columns are numpy copies; what pyarrow's pool kept from parsing would otherwise stay
    # resident (several times the size of the columns) for the whole run.
    import pyarrow as pa

    pa.default_memory_pool().release_unused()
