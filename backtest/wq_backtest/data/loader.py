"""One entry point for market data: CSV (plain or gzipped, through the column cache) or Parquet."""

import dataclasses
import os
from collections.abc import Callable, Mapping
from pathlib import Path

from ..errors import SettingError, display_path
from .adapter import DataFormat, adapt_csv, format_from_options, volume_falls
from .column_cache import ColumnCache, wait_for_writes  # noqa: F401 (wait_for_writes is for callers)
from .market_data import MarketData

PARQUET_SUFFIXES = (".parquet", ".pq")
# Below this size parsing is as quick as mapping a cache entry; not worth the disk.
MIN_CACHED_BYTES = 1 << 20


def _note_to_stderr(text: str) -> None:
    import sys

    sys.stderr.write(f"wq-backtest: note: {text}\n")


def load_market_data(
    path: str | os.PathLike[str],
    cache_dir: str | os.PathLike[str] | None = None,
    use_cache: bool = True,
    note: Callable[[str], object] | None = None,
    *,
    columns: str | Mapping[str, str] | None = None,
    sep: str | None = None,
    time_format: str | None = None,
    tz: str | None = None,
    data_tz: str | None = None,
    volume: str | None = None,
    bar_time: str | None = None,
    data_format: DataFormat | None = None,
    cache_max_size: int | str | None = None,
) -> MarketData:
    """Loads a tick or bar file; bars come back with the ticks they replay as.

    A CSV or Parquet file is served from its columnar copy in ``cache_dir`` (default: the
    user's cache directory) when that copy is of the file as it is now, and
    leaves one after parsing; ``use_cache=False`` neither reads nor writes it.
    ``cache_max_size`` caps the cache folder's copies (bytes, or "500M", "5G";
    default $WQ_BACKTEST_CACHE_MAX_SIZE, else 5G; 0 keeps none, as
    ``use_cache=False``): a new copy drops those of files that are gone and then
    the least recently used.
    A damaged cache entry is dropped and the file parsed again; ``note(text)``
    (default: a line on stderr) is told so.

    A file in another layout is read through the data adapter (wq_backtest.data.adapter):
    ``columns`` maps the loader's names to the file's ({"datetime": "Time", ...} or
    "datetime=Time,..."; "date" and "time" for two columns joined), ``sep`` the
    separator, ``time_format`` a strptime layout or epoch-s/-ms/-us/-ns, ``tz`` the
    exchange's zone (times with an offset and epoch times are converted to it),
    ``data_tz`` the zone of the file's naive times, ``volume`` "cumulative" or
    "per-trade", ``bar_time`` "start" or "end". ``data_format`` gives all of these
    at once. Such a file is parsed on every load (no columnar copy).
    """
    fmt = data_format or format_from_options(columns, sep, time_format, tz, data_tz, volume, bar_time)
    cache = ColumnCache(cache_dir, cache_max_size) if use_cache else None  # a bad size: refused, whatever the file
    data = _with_notes(_load(Path(path), cache, note, fmt), fmt)
    shown = display_path(path)
    if shown != str(path):  # a name that is not UTF-8: the outputs name it in text they can hold
        for series in (data.ticks, data.bars):
            if series is not None:
                series.source = shown
    return data


def _load(
    path: Path,
    cache: ColumnCache | None,
    note: Callable[[str], object] | None,
    fmt: DataFormat,
) -> MarketData:
    # The readers import pyarrow (a quarter of a second or more); a file served from the cache needs neither.
    from .bar_replay import replay_bars

    parquet = path.suffix.lower() in PARQUET_SUFFIXES
    if not fmt.is_plain:
        if parquet:
            raise SettingError(
                f"{path}: the layout options (--columns, --sep, --time-format, --tz, --volume, --bar-time) "
                "are for CSV files; a Parquet file carries the loader's column names and types"
            )
        from . import csv_loader

        raw = csv_loader.read_bytes(path)
        adapted = adapt_csv(path, raw, fmt)
        del raw
        try:
            return csv_loader.read_csv_file(
                path, raw=adapted, reread=lambda: adapt_csv(path, csv_loader.read_bytes(path), fmt)
            )
        finally:
            _give_back_parse_memory()
    if cache is not None:
        try:
            big_enough = path.stat().st_size >= MIN_CACHED_BYTES
        except OSError:
            big_enough = False  # the reader below says what is wrong with the file
        if not big_enough or cache.max_size == 0:
            cache = None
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
        if parquet:
            from .parquet_loader import read_parquet_file

            data = read_parquet_file(path)
        else:
            from .csv_loader import read_csv_file

            data = read_csv_file(path)
    finally:
        _give_back_parse_memory()
    if cache is not None and entry is not None:
        kind = data.kind
        cache.store_in_background(path, entry, kind, data.ticks if kind == "tick" else data.bars, data.ignored_columns)
    return data


def _with_notes(data: MarketData, fmt: DataFormat) -> MarketData:
    """The data with remarks on how it was read that a user should not have to guess."""
    notes = []
    if data.kind == "tick" and fmt.volume == "cumulative":
        at = volume_falls(data.ticks.volume, data.ticks.times)
        if at is not None:
            notes.append(
                f"the volume falls within a day at tick {at + 1} ({data.ticks.volume[at - 1]:g} then "
                f"{data.ticks.volume[at]:g}): volume is read as the day's running total; if the file holds "
                "each trade's size, give --volume per-trade"
            )
    if data.kind == "bar" and fmt.bar_time is None:
        notes.append(
            "bar times are read as the start of each minute; give --bar-time end if the file stamps bars at their end"
        )
    return dataclasses.replace(data, notes=tuple(notes)) if notes else data


def _give_back_parse_memory() -> None:
    # The columns are numpy copies; what pyarrow's pool kept from parsing would otherwise stay
    # resident (several times the size of the columns) for the whole run.
    import pyarrow as pa

    pa.default_memory_pool().release_unused()
