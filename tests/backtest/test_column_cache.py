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
    t = np.datetime64("2024-01-02T09:00:00", "ms") + np.arange(rows) * np.timedelta64(500, "ms")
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
    times = np.datetime64("2024-01-02T09:00:00", "ms") + np.arange(rows) * np.timedelta64(400, "ms")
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
    t = np.datetime64("2024-01-02T09:00", "m") + np.arange(40000).astype("timedelta64[m]")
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


def _tick_file(folder, name, last_price):
    """A cached-size tick file; files of the same ROWS make entries of the same size."""
    path = folder / name
    path.write_text(_tick_text(ROWS, last_price=last_price), encoding="utf-8")
    return path


def _entry_bytes(entry):
    return sum(f.stat().st_size for f in entry.iterdir())


def _sources(cache):
    import json

    return sorted(
        json.loads((e / "meta.json").read_text())["source"] for e in _entries(cache) if (e / "meta.json").is_file()
    )


NAMINGS = {
    "absolute": lambda folder: str(folder / "ticks.csv"),
    "relative to the working folder": lambda folder: "ticks.csv",
    "not UTF-8": lambda folder: os.fsdecode(bytes(folder / "t") + b"\xff.csv"),
}


@pytest.mark.parametrize("naming", NAMINGS.values(), ids=NAMINGS.keys())
def test_entries_of_files_that_are_gone_are_dropped_when_a_copy_is_written(naming, tmp_path, monkeypatch):
    cache, data = tmp_path / "cache", tmp_path / "data"
    data.mkdir()
    monkeypatch.chdir(data)
    kept = naming(data)
    with open(kept, "w", encoding="utf-8") as f:
        f.write(_tick_text(ROWS, last_price=201.0))
    gone = _tick_file(data, "gone.csv", 202.0)
    load_market_data(kept, cache_dir=cache)
    load_market_data(gone, cache_dir=cache)
    assert len(_entries(cache)) == 2
    # What the user keeps in the cache folder, even laid out like an entry, is not the cache's.
    own = cache / "notes.txt"
    own.write_text("the user's")
    lookalike = cache / ("a" * 24) / ("b" * 32)
    lookalike.mkdir(parents=True)
    (lookalike / "times.npy").write_bytes(b"the user's")
    (gone_entry,) = [e for e in _entries(cache) if e != lookalike and "gone" in (e / "meta.json").read_text()]
    (gone_entry / "user.txt").write_text("put there by hand")

    gone.unlink()
    monkeypatch.chdir(tmp_path)  # the relative name is no longer relative to here
    load_market_data(_tick_file(data, "new.csv", 203.0), cache_dir=cache)
    wait_for_writes()
    assert len(_sources(cache)) == 2 and str(data / "new.csv") in _sources(cache)
    assert own.read_text() == "the user's" and (lookalike / "times.npy").read_bytes() == b"the user's"
    assert sorted(p.name for p in gone_entry.iterdir()) == ["user.txt"]

    monkeypatch.chdir(data)
    monkeypatch.setattr(csv_loader, "read_csv_file", lambda path: pytest.fail(f"{path} parsed, its copy dropped"))
    assert load_market_data(kept, cache_dir=cache).ticks.last_price[-1] == 201.0
    assert load_market_data(data / "new.csv", cache_dir=cache).ticks.last_price[-1] == 203.0


def test_the_size_cap_drops_the_least_recently_used_entries(tmp_path):
    cache, data = tmp_path / "cache", tmp_path / "data"
    data.mkdir()
    first, second, third = (_tick_file(data, f"{n}.csv", 300.0 + n) for n in range(3))
    load_market_data(first, cache_dir=cache)
    (entry,) = _entries(cache)
    cap = 2 * _entry_bytes(entry) + _entry_bytes(entry) // 2  # room for two entries, not three
    load_market_data(second, cache_dir=cache, cache_max_size=cap)
    wait_for_writes()
    served = load_market_data(first, cache_dir=cache, cache_max_size=cap)  # a hit: first is now the latest used
    assert len(_entries(cache)) == 2

    load_market_data(third, cache_dir=cache, cache_max_size=cap)
    assert _sources(cache) == sorted([str(first), str(third)])
    assert sum(_entry_bytes(e) for e in _entries(cache)) <= cap
    # Dropping an entry leaves the columns of a process that mapped it whole.
    load_market_data(second, cache_dir=cache, cache_max_size=_entry_bytes(entry) + 1)
    assert _sources(cache) == [str(second)]
    assert _same_ticks(served, load_market_data(first, use_cache=False))


CAPS = {
    "1M by argument": ("arg", "1M"),
    "0.5 MiB from the environment": ("env", "0.5MiB"),
    "0": ("arg", 0),
}


@pytest.mark.parametrize("how, cap", CAPS.values(), ids=CAPS.keys())
def test_a_cap_below_an_entrys_size_keeps_no_copy(big_ticks, tmp_path, monkeypatch, how, cap):
    cache = tmp_path / "cache"
    plain = load_market_data(big_ticks, use_cache=False)
    if how == "env":
        monkeypatch.setenv("WQ_BACKTEST_CACHE_MAX_SIZE", cap)
    loaded = load_market_data(big_ticks, cache_dir=cache, cache_max_size=cap if how == "arg" else None)
    assert _same_ticks(plain, loaded)
    assert _entries(cache) == []


def test_a_cap_of_0_reads_no_copy_either(big_ticks, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    load_market_data(big_ticks, cache_dir=cache)
    (entry,) = _entries(cache)
    plain = load_market_data(big_ticks, use_cache=False)
    parsed = []
    real = csv_loader.read_csv_file
    monkeypatch.setattr(csv_loader, "read_csv_file", lambda path: parsed.append(path) or real(path))
    assert _same_ticks(load_market_data(big_ticks, cache_dir=cache, cache_max_size="0"), plain)
    assert parsed == [big_ticks] and _entries(cache) == [entry]  # the copy stays for runs without the cap


@pytest.fixture(scope="module")
def days_of_ticks(tmp_path_factory):
    """Fourteen trading days of ticks, a cached-size file a run, a sweep and a walk-forward all take."""
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sweep"))
    from sweep_helpers import write_ticks

    path = write_ticks(tmp_path_factory.mktemp("data") / "ticks14.csv", days=14)
    assert path.stat().st_size >= MIN_CACHED_BYTES
    return path


ONE_TRIAL = ("--vary", "WQ1=3", "--vary", "WQ2=8", "--workers", "1")
COMMANDS = {
    "run": ("--history-days", "3", "--no-chart", "--no-report"),
    "sweep": ("sweep", *ONE_TRIAL, "--history-days", "3"),
    "walkforward": ("walkforward", *ONE_TRIAL, "--train", "4", "--test", "3", "--history-days", "3"),
}
SIZES = {
    "the default": ((), 0, 1),
    "below the file's copy": (("--cache-max-size", "1M"), 0, 0),
    "not a size": (("--cache-max-size", "5X"), 2, 0),
}


@pytest.mark.parametrize("size, code, entries", SIZES.values(), ids=SIZES.keys())
@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
def test_every_command_takes_the_cache_size_cap(days_of_ticks, tmp_path, capsys, command, size, code, entries):
    cache = tmp_path / "cache"
    args = [*command, "--data", str(days_of_ticks), "--cache-dir", str(cache), "--out", str(tmp_path / "out")]
    assert main([*args, "--no-progress", *size]) == code
    err = capsys.readouterr().err
    if code:
        assert err.count("\n") == 1 and "--cache-max-size" in err and "'5X' is not a size" in err
    assert len(_entries(cache)) == entries


def test_a_cap_from_the_environment_that_is_not_a_size_is_one_line(big_ticks, tmp_path, capsys, monkeypatch):
    monkeypatch.setenv("WQ_BACKTEST_CACHE_MAX_SIZE", "lots")
    args = ["--data", str(big_ticks), "--history-days", "0", "--out", str(tmp_path / "out"), "--no-progress"]
    assert main(args) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "WQ_BACKTEST_CACHE_MAX_SIZE" in err and "'lots' is not a size" in err
    assert not (tmp_path / "out").exists()
