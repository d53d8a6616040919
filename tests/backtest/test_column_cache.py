"""The columnar cache: a later load maps the copy, a changed file is never served stale, failures only cost time."""

import os

import numpy as np
import pytest
from waiting import seconds
from wq_backtest import load_market_data
from wq_backtest.cli import main
from wq_backtest.data import csv_loader, parquet_loader
from wq_backtest.data.loader import MIN_CACHED_BYTES, wait_for_writes

ROWS = 30000  # about 1.5 MB: above the size from which files are cached


def _tick_text(rows, last_price=None):
    t = np.datetime64("2024-01-02T09:00:00", "ms") + np.arange(rows) * 500
    times = np.char.replace(np.datetime_as_string(t, unit="ms"), "T", " ")
    prices = 100.0 + np.arange(rows) % 9
    if last_price is not None:
        prices[-1] = last_price
    body = "\n".join(f"{a},{p:.1f},{i},{p - 0.5:.1f},{p + 0.5:.1f}" for i, (a, p) in enumerate(zip(times, prices)))
    return "datetime,last_price,volume,bid_price_1,ask_price_1\n" + body + "\n"


@pytest.fixture
def big_ticks(tmp_path):
    path = tmp_path / "ticks.csv"
    path.write_text(_tick_text(ROWS), encoding="utf-8")
    assert path.stat().st_size >= MIN_CACHED_BYTES
    return path


@pytest.fixture
def big_parquet(tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = 50000
    last = 100.0 + np.random.default_rng(5).random(rows)  # prices that do not compress below the cached size
    times = np.datetime64("2024-01-02T09:00:00", "ms") + np.arange(rows) * 400
    columns = {"last_price": last, "volume": np.arange(rows, dtype=float), "bid_price_1": last - 0.5}
    path = tmp_path / "ticks.parquet"
    pq.write_table(pa.table({"datetime": pa.array(times), **columns, "ask_price_1": last + 0.5}), path)
    assert path.stat().st_size >= MIN_CACHED_BYTES
    return path


FILES = {"csv": "big_ticks", "parquet": "big_parquet"}


def _entries(cache):
    wait_for_writes()
    return sorted(p for p in cache.glob("*/*") if not p.name.startswith("."))


def _same_ticks(a, b):
    return all(
        np.array_equal(getattr(a.ticks, n), getattr(b.ticks, n))
        for n in ("times", "last_price", "volume", "bid_price_1", "ask_price_1")
    )


@pytest.mark.parametrize("kind", FILES)
def test_a_second_load_maps_the_copy_instead_of_parsing(kind, request, tmp_path, monkeypatch):
    ticks = request.getfixturevalue(FILES[kind])
    cache = tmp_path / "cache"
    first = load_market_data(ticks, cache_dir=cache)
    assert len(_entries(cache)) == 1  # once the writer is done

    def no_parsing(path):
        raise AssertionError("parsed although the cache holds the file")

    monkeypatch.setattr(csv_loader, "read_csv_file", no_parsing)
    monkeypatch.setattr(parquet_loader, "read_parquet_file", no_parsing)
    second = load_market_data(ticks, cache_dir=cache)
    assert _same_ticks(first, second)
    assert len(second.ticks) == len(first.ticks) > 0
    assert second.source == str(ticks)
    second.ticks.last_price[0] = -1.0  # a user of the columns may write to them; the entry stays as it was
    assert load_market_data(ticks, cache_dir=cache).ticks.last_price[0] == first.ticks.last_price[0]


@pytest.mark.parametrize("kind", FILES)
def test_a_load_from_the_cache_leaves_the_file_readers_unimported(kind, request, tmp_path):
    """The readers bring in pyarrow, a quarter of a second or more of a command's start."""
    import subprocess
    import sys

    ticks = request.getfixturevalue(FILES[kind])
    cache = tmp_path / "cache"
    rows = len(load_market_data(ticks, cache_dir=cache).ticks)
    wait_for_writes()
    script = (
        "import sys\n"
        "from wq_backtest import load_market_data\n"
        "data = load_market_data(sys.argv[1], cache_dir=sys.argv[2])\n"
        "readers = {'pyarrow', 'wq_backtest.data.csv_loader', 'wq_backtest.data.parquet_loader'}\n"
        "print(len(data.ticks), sorted(m for m in sys.modules if m in readers or m.startswith('pyarrow.')))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, ticks, cache], capture_output=True, text=True, timeout=seconds(120)
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(None, 1) == [str(rows), "[]\n"]


def _same_size_new_last_price(path):
    stat = path.stat()
    path.write_text(_tick_text(ROWS, last_price=555.0), encoding="utf-8")
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))  # same size, same time: only the bytes tell
    return 555.0


def _appended_row(path):
    with open(path, "a", encoding="utf-8") as f:
        f.write("2024-01-03 09:00:00,777.0,1,776.5,777.5\n")
    return 777.0


def _touched(path):
    stat = path.stat()
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    return None


CHANGES = {
    "same size and time, new last row": _same_size_new_last_price,
    "a row appended": _appended_row,
    "only touched": _touched,
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_changed_file_is_parsed_again_and_replaces_its_entry(big_ticks, tmp_path, change):
    cache = tmp_path / "cache"
    before = load_market_data(big_ticks, cache_dir=cache)
    old_entry = _entries(cache)
    new_last = change(big_ticks)
    after = load_market_data(big_ticks, cache_dir=cache)
    wait_for_writes()
    expected = before.ticks.last_price[-1] if new_last is None else new_last
    assert after.ticks.last_price[-1] == expected
    assert len(_entries(cache)) == 1 and _entries(cache) != old_entry
    assert _same_ticks(after, load_market_data(big_ticks, cache_dir=cache))


def test_no_cache_neither_reads_nor_writes_and_a_bad_cache_only_costs_a_parse(big_ticks, tmp_path):
    cache = tmp_path / "cache"
    plain = load_market_data(big_ticks, cache_dir=cache, use_cache=False)
    assert not cache.exists()

    blocked = tmp_path / "a-file"
    blocked.write_text("not a folder")
    assert _same_ticks(plain, load_market_data(big_ticks, cache_dir=blocked))

    load_market_data(big_ticks, cache_dir=cache)
    (entry,) = _entries(cache)
    (entry / "last_price.npy").write_bytes(b"damaged")
    assert _same_ticks(plain, load_market_data(big_ticks, cache_dir=cache))


def test_bar_files_come_back_from_the_cache_with_their_ticks(tmp_path):
    t = np.datetime64("2024-01-02T09:00", "m") + np.arange(40000)
    stamps = np.char.replace(np.datetime_as_string(t, unit="m"), "T", " ")
    lines = [f"{s},{100 + i % 5},{103 + i % 5},{99 + i % 5},{101 + i % 5},{i % 11}" for i, s in enumerate(stamps)]
    path = tmp_path / "bars.csv"
    path.write_text("datetime,open,high,low,close,volume\n" + "\n".join(lines) + "\n", encoding="utf-8")
    assert path.stat().st_size >= MIN_CACHED_BYTES
    cache = tmp_path / "cache"
    first = load_market_data(path, cache_dir=cache)
    wait_for_writes()
    second = load_market_data(path, cache_dir=cache)
    assert second.kind == "bar" and len(_entries(cache)) == 1
    assert all(
        np.array_equal(getattr(first.bars, n), getattr(second.bars, n))
        for n in ("times", "open", "high", "low", "close", "volume")
    )
    assert _same_ticks(first, second)


@pytest.mark.parametrize(
    "options, cached", [(["--cache-dir", "{cache}"], True), (["--cache-dir", "{cache}", "--no-cache"], False)]
)
def test_the_command_line_chooses_the_cache(big_ticks, tmp_path, capsys, options, cached):
    cache = tmp_path / "chosen"
    code = main(
        [
            "--data",
            str(big_ticks),
            "--strategy",
            "scripted_strategy:ScriptedStrategy",
            "--history-days",
            "0",
            "--out",
            str(tmp_path / "out"),
            "--no-chart",
            "--no-report",
            "--no-progress",
            *[o.format(cache=cache) for o in options],
        ]
    )
    capsys.readouterr()
    assert code == 0
    assert len(_entries(cache)) == (1 if cached else 0)


def test_the_default_cache_folder_comes_from_the_environment(big_ticks, private_cache):
    load_market_data(big_ticks)
    assert len(_entries(private_cache)) == 1
