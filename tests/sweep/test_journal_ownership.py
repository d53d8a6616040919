"""--journal opens only a journal of ours (or an empty file): another program's database is refused untouched."""

import sqlite3

import pytest
from sweep_helpers import write_ticks
from user_files_support import tree_hash
from wq_backtest.cli import main as cli_main
from wq_backtest.sweep.journal import APPLICATION_ID

SMALL = ("--vary", "WQ1=3:4", "--vary", "WQ2=8", "--workers", "1", "--no-progress")


def _sqlite(path, *statements, wal=False):
    db = sqlite3.connect(path)
    if wal:
        db.execute("PRAGMA journal_mode=WAL")
    for statement in statements:
        db.execute(statement)
    db.commit()
    db.close()


def _open_in_wal_mode(path):
    """A database another program holds open: its table is in the -wal file, not yet in the main file."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA wal_autocheckpoint=0")
    db.execute("CREATE TABLE t (x)")
    db.execute("INSERT INTO t VALUES (1)")
    db.commit()
    return db


FOREIGN = {
    "open, its tables in the WAL": _open_in_wal_mode,
    "tables of its own": lambda p: _sqlite(p, "CREATE TABLE notes (text TEXT)", "INSERT INTO notes VALUES ('mine')"),
    "a meta table": lambda p: _sqlite(
        p, "CREATE TABLE meta (key TEXT, value TEXT)", "INSERT INTO meta VALUES ('a', 'b')"
    ),
    "a results table": lambda p: _sqlite(p, "CREATE TABLE results (id INTEGER, figure REAL)"),
    "our table names, no schema": lambda p: _sqlite(
        p, "CREATE TABLE meta (key TEXT, value TEXT)", "CREATE TABLE planned (n)", "CREATE TABLE results (n)"
    ),
    "in WAL mode": lambda p: _sqlite(p, "CREATE TABLE t (x)", "INSERT INTO t VALUES (1)", wal=True),
    "another application id": lambda p: _sqlite(p, "PRAGMA application_id = 1234", "CREATE TABLE t (x)"),
    "a text file": lambda p: p.write_text("my results, by hand\n"),
    "a short file with the magic": lambda p: p.write_bytes(b"SQLite format 3\x00" + b"\x00" * 20),
}


@pytest.mark.parametrize("make", FOREIGN.values(), ids=FOREIGN.keys())
def test_another_programs_file_is_refused_before_anything_is_written(sweep, tick_file, tmp_path, make):
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    journal = theirs / "app.db"
    held = make(journal)  # noqa: F841 (kept open, for the one that stays open)
    before = tree_hash(tmp_path)
    code, printed, err = sweep("--data", tick_file, *SMALL, "--journal", journal, "--out", tmp_path / "out")
    assert code == 2 and printed == ""
    assert err.count("\n") == 1 and str(journal) in err and "nothing was written" in err
    assert tree_hash(tmp_path) == before  # no tables, no WAL switch, no -wal or -shm beside it, no --out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["theirs"]


def test_a_journal_in_the_output_folder_is_checked_as_well(sweep, tick_file, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    FOREIGN["a meta table"](out / "journal.sqlite")
    before = tree_hash(tmp_path)
    code, _, err = sweep("--data", tick_file, *SMALL, "--out", out)
    assert code == 2 and "journal.sqlite" in err
    assert tree_hash(tmp_path) == before


def _application_id(path):
    return int.from_bytes(path.read_bytes()[68:72], "big")


def test_our_journal_carries_its_id_and_is_taken_again(sweep, tick_file, tmp_path):
    out = tmp_path / "out"
    assert sweep("--data", tick_file, *SMALL, "--out", out)[0] == 0
    assert _application_id(out / "journal.sqlite") == APPLICATION_ID
    code, printed, err = sweep("--data", tick_file, *SMALL, "--out", out)
    assert (code, err) == (0, "") and "0 run now, 2 from the journal" in printed


def test_a_journal_from_before_the_id_and_an_empty_file_are_taken(sweep, tick_file, tmp_path):
    out = tmp_path / "out"
    assert sweep("--data", tick_file, *SMALL, "--out", out)[0] == 0
    older = tmp_path / "older.sqlite"
    older.write_bytes((out / "journal.sqlite").read_bytes())
    raw = bytearray(older.read_bytes())
    raw[68:72] = b"\x00\x00\x00\x00"  # a journal written before the application id was set
    older.write_bytes(bytes(raw))
    code, printed, err = sweep("--data", tick_file, *SMALL, "--journal", older, "--out", out)
    assert (code, err) == (0, "") and "0 run now, 2 from the journal" in printed
    assert _application_id(older) == APPLICATION_ID

    empty = tmp_path / "empty.sqlite"
    empty.write_bytes(b"")
    code, printed, err = sweep("--data", tick_file, *SMALL, "--journal", empty, "--out", tmp_path / "fresh")
    assert (code, err) == (0, "") and "2 run now" in printed


# Journals named inside the output folder: each would be overwritten by an output file, or make the
# folder one that no later sweep may write into.
INSIDE = [
    "results.csv",
    "best.json",
    "report.html",
    "trial-1.html",
    ".wq-backtest-output",
    "mine.sqlite",
    "sub/j.sqlite",
]


@pytest.mark.parametrize("earlier", [False, True], ids=["new folder", "an earlier sweep's folder"])
@pytest.mark.parametrize("name", INSIDE)
def test_a_journal_inside_the_output_folder_is_refused(sweep, tick_file, tmp_path, name, earlier):
    out = tmp_path / "out"
    if earlier:
        assert sweep("--data", tick_file, *SMALL, "--out", out)[0] == 0
    before = tree_hash(tmp_path)
    code, printed, err = sweep("--data", tick_file, *SMALL, "--journal", out / name, "--out", out)
    assert code == 2 and printed == ""
    assert err.count("\n") == 1 and "inside the output folder" in err and str(out / name) in err
    assert tree_hash(tmp_path) == before
    assert out.exists() == earlier


def test_the_output_folders_own_journal_may_be_named(sweep, tick_file, tmp_path):
    out = tmp_path / "out"
    assert sweep("--data", tick_file, *SMALL, "--out", out)[0] == 0
    code, printed, err = sweep("--data", tick_file, *SMALL, "--journal", out / "journal.sqlite", "--out", out)
    assert (code, err) == (0, "") and "0 run now, 2 from the journal" in printed


def test_the_data_file_is_never_taken_as_the_journal(sweep, tick_file, tmp_path):
    data = tmp_path / "ticks.csv"
    data.write_bytes(tick_file.read_bytes())
    before = tree_hash(tmp_path)
    code, printed, err = sweep("--data", data, *SMALL, "--journal", data, "--out", tmp_path / "out")
    assert code == 2 and printed == "" and err.count("\n") == 1 and "--data" in err
    assert tree_hash(tmp_path) == before


@pytest.fixture(scope="module")
def long_ticks(tmp_path_factory):
    """Fourteen weekdays of ticks: room for a walk-forward's windows."""
    return write_ticks(tmp_path_factory.mktemp("data") / "ticks14.csv", days=14)


def _walkforward(capsys, *args):
    code = cli_main(["walkforward", *map(str, args)])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


WINDOWS = ("--vary", "WQ1=3:4", "--train", "4", "--test", "3", "--history-days", "3", "--workers", "1")


def test_a_walk_forwards_journal_folder_inside_its_output_folder_is_refused(capsys, long_ticks, tmp_path):
    out = tmp_path / "out"
    before = tree_hash(tmp_path)
    code, printed, err = _walkforward(
        capsys, "--data", long_ticks, *WINDOWS, "--no-progress", "--journal", out / "j", "--out", out
    )
    assert code == 2 and printed == "" and err.count("\n") == 1 and "inside the output folder" in err
    assert tree_hash(tmp_path) == before and not out.exists()


def test_a_walk_forwards_journal_folder_may_be_its_output_folder(capsys, long_ticks, tmp_path):
    out = tmp_path / "out"
    args = ("--data", long_ticks, *WINDOWS, "--no-progress", "--cache-dir", tmp_path / "cache")
    assert _walkforward(capsys, *args, "--journal", out, "--out", out)[0] == 0
    code, printed, err = _walkforward(capsys, *args, "--journal", out, "--out", out)
    assert (code, err) == (0, "") and "0 run now" in printed
