"""The column cache never serves stale or damaged data: an edit in place is seen, a damaged entry is dropped
with a note and the file parsed again, and a killed writer's scratch folder does not stay."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
from wq_backtest import load_market_data
from wq_backtest.cli import main
from wq_backtest.data import csv_loader
from wq_backtest.data.loader import MIN_CACHED_BYTES, wait_for_writes

ROWS = 30000
FIELDS = ("times", "last_price", "volume", "bid_price_1", "ask_price_1")


def _tick_text(rows):
    t = np.datetime64("2024-01-02T09:00:00", "ms") + np.arange(rows) * np.timedelta64(500, "ms")
    times = np.char.replace(np.datetime_as_string(t, unit="ms"), "T", " ")
    prices = 100.0 + (np.arange(rows) // 40) % 9
    body = "\n".join(f"{a},{p:.1f},{i},{p - 0.5:.1f},{p + 0.5:.1f}" for i, (a, p) in enumerate(zip(times, prices)))
    return "datetime,last_price,volume,bid_price_1,ask_price_1\n" + body + "\n"


@pytest.fixture
def ticks(tmp_path):
    path = tmp_path / "ticks.csv"
    path.write_text(_tick_text(ROWS), encoding="utf-8")
    assert path.stat().st_size >= MIN_CACHED_BYTES
    return path


@pytest.fixture
def cache(tmp_path):
    return tmp_path / "cache"


def _entry(cache):
    wait_for_writes()
    (entry,) = [p for p in cache.glob("*/*") if not p.name.startswith(".")]
    return entry


def _columns(data):
    return {n: getattr(data.ticks, n) for n in FIELDS}


def _equal(a, b):
    return all(np.array_equal(a[n], b[n]) for n in FIELDS)


def _edit_middle_in_place(path, lines=3000):
    """Mirrors the last price of ``lines`` rows in the middle (100 <-> 108, same width); puts the time back.

    Returns the data row index of the first edited line.
    """
    stat = path.stat()
    raw = path.read_bytes()
    start = raw.index(b"\n", len(raw) // 2) + 1
    end = start
    for _ in range(lines):
        end = raw.index(b"\n", end) + 1
    edited = []
    for line in raw[start:end].split(b"\n"):
        fields = line.split(b",")
        if len(fields) > 1:
            fields[1] = b"%.1f" % (208 - float(fields[1]))
        edited.append(b",".join(fields))
    block = b"\n".join(edited)
    assert len(block) == end - start
    with open(path, "r+b") as f:
        f.seek(start)
        f.write(block)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert path.stat().st_size == stat.st_size and path.stat().st_mtime_ns == stat.st_mtime_ns
    return raw.count(b"\n", 0, start) - 1


def test_a_same_size_edit_in_the_middle_with_the_time_put_back_is_seen(ticks, cache, capsys):
    first = load_market_data(ticks, cache_dir=cache)
    _entry(cache)
    row = _edit_middle_in_place(ticks)
    again = load_market_data(ticks, cache_dir=cache)
    fresh = load_market_data(ticks, use_cache=False)
    assert again.ticks.last_price[row] != first.ticks.last_price[row]
    assert _equal(_columns(again), _columns(fresh))
    assert capsys.readouterr().err == ""  # an edited file is no damage: no note


def test_a_run_on_an_edited_file_gives_the_figures_of_the_file_as_it_is(ticks, cache, tmp_path, capsys):
    def summary(*extra):
        out = tmp_path / f"out{len(extra)}"
        args = ["--data", str(ticks), "--history-days", "0", "--cache-dir", str(cache), "--out", str(out)]
        assert (
            main([*args, "--no-chart", "--no-report", "--no-progress", "--set", "WQ1=3", "--set", "WQ2=5", *extra]) == 0
        )
        capsys.readouterr()
        wait_for_writes()
        return json.loads((out / "summary.json").read_text())

    before = summary()
    _edit_middle_in_place(ticks)
    cached = summary("--no-chart")
    assert cached == summary("--no-cache", "--no-report")
    assert [before[k] for k in sorted(before) if k != "source"] != [cached[k] for k in sorted(cached) if k != "source"]


def _meta(entry):
    return json.loads((entry / "meta.json").read_text())


def _write_meta(entry, meta):
    (entry / "meta.json").write_text(json.dumps(meta))


def _kind_changed(entry):
    _write_meta(entry, {**_meta(entry), "kind": "bar"})


def _kind_unknown(entry):
    _write_meta(entry, {**_meta(entry), "kind": "candles"})


def _rows_changed(entry):
    _write_meta(entry, {**_meta(entry), "rows": ROWS - 1})


def _meta_not_json(entry):
    (entry / "meta.json").write_text("{")


def _wrong_dtype(entry):
    column = np.load(entry / "last_price.npy")
    np.save(entry / "last_price.npy", column.astype(np.float32))


def _times_as_integers(entry):
    column = np.load(entry / "times.npy")
    np.save(entry / "times.npy", column.view(np.int64))


def _other_values_same_format(entry):
    column = np.load(entry / "volume.npy")
    column[ROWS // 2] += 1.0
    np.save(entry / "volume.npy", column)


def _column_truncated(entry):
    raw = (entry / "ask_price_1.npy").read_bytes()
    (entry / "ask_price_1.npy").write_bytes(raw[: len(raw) // 2])


def _column_missing(entry):
    (entry / "last_price.npy").unlink()


def _object_column(entry):
    np.save(entry / "bid_price_1.npy", np.array([None] * ROWS, dtype=object), allow_pickle=True)


def _column_empty(entry):
    (entry / "volume.npy").write_bytes(b"")  # what a power loss can leave


def _column_garbage(entry):
    size = (entry / "times.npy").stat().st_size
    (entry / "times.npy").write_bytes(bytes(range(256)) * (size // 256 + 1))


def _column_longer_than_its_file(entry):
    raw = (entry / "last_price.npy").read_bytes()
    (entry / "last_price.npy").write_bytes(raw.replace(b"(%d,)" % ROWS, b"(%d,)" % (ROWS * 2), 1))


def _meta_empty(entry):
    (entry / "meta.json").write_bytes(b"")


def _meta_nested_deep(entry):
    (entry / "meta.json").write_text("[" * 100_000 + "]" * 100_000)


def _meta_not_utf8(entry):
    (entry / "meta.json").write_bytes(b'{"format": "\xff\xfe"}')


def _meta_a_list(entry):
    _write_meta(entry, [_meta(entry)])


def _meta_columns_not_sums(entry):
    meta = _meta(entry)
    _write_meta(entry, {**meta, "columns": dict.fromkeys(meta["columns"], [0])})


DAMAGE = [
    _kind_changed,
    _kind_unknown,
    _rows_changed,
    _meta_not_json,
    _wrong_dtype,
    _times_as_integers,
    _other_values_same_format,
    _column_truncated,
    _column_missing,
    _object_column,
    _column_empty,
    _column_garbage,
    _column_longer_than_its_file,
    _meta_empty,
    _meta_nested_deep,
    _meta_not_utf8,
    _meta_a_list,
    _meta_columns_not_sums,
]


@pytest.mark.parametrize("damage", DAMAGE, ids=lambda f: f.__name__.strip("_"))
def test_a_damaged_entry_is_dropped_with_a_note_and_the_file_parsed_again(ticks, cache, capsys, monkeypatch, damage):
    good = _columns(load_market_data(ticks, use_cache=False))
    load_market_data(ticks, cache_dir=cache)
    damage(_entry(cache))
    capsys.readouterr()

    again = load_market_data(ticks, cache_dir=cache)
    assert again.kind == "tick" and _equal(_columns(again), good)
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("wq-backtest: note: the cached copy of") and "damaged" in err[0]

    # The entry written in its place serves the next load, with no parse and no note.
    _entry(cache)
    monkeypatch.setattr(csv_loader, "read_csv_file", lambda path: pytest.fail("parsed although the cache is whole"))
    assert _equal(_columns(load_market_data(ticks, cache_dir=cache)), good)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize(
    "damage", [_kind_changed, _column_empty, _meta_nested_deep], ids=lambda f: f.__name__.strip("_")
)
def test_a_damaged_entry_does_not_fail_later_runs(ticks, cache, tmp_path, capsys, damage):
    def summary(n, *extra):
        out = tmp_path / f"out{n}"
        code = main(
            [
                "--data",
                str(ticks),
                "--cache-dir",
                str(cache),
                "--history-days",
                "0",
                "--out",
                str(out),
                "--no-chart",
                "--no-report",
                "--no-progress",
                *extra,
            ]
        )
        assert code == 0
        wait_for_writes()
        return json.loads((out / "summary.json").read_text())

    load_market_data(ticks, cache_dir=cache)
    damage(_entry(cache))
    capsys.readouterr()
    runs = [summary(n) for n in range(2)]
    notes = [line for line in capsys.readouterr().err.splitlines() if "note: the cached copy" in line]
    assert len(notes) == 1 and "was damaged" in notes[0]  # said once, by the run that found it
    assert runs[0] == runs[1] == summary(2, "--no-cache")


def test_a_killed_writers_scratch_folder_is_removed_by_the_next_store(ticks, cache):
    load_market_data(ticks, cache_dir=cache)
    entry = _entry(cache)
    dead = int(
        subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True).stdout
    )
    (entry.parent / f".new-{dead}-abc").mkdir()
    (entry.parent / f".new-{dead}-abc" / "times.npy").write_bytes(b"half")
    live = entry.parent / f".new-{os.getpid()}-xyz"
    live.mkdir()
    _kind_unknown(entry)  # the next load stores a new entry
    load_market_data(ticks, cache_dir=cache)
    wait_for_writes()
    assert sorted(p.name for p in entry.parent.iterdir() if p.name.startswith(".")) == [live.name]
