"""The sweep journal: an SQLite file where every finished trial is committed the moment it is known.

Tables:
  meta     key/value: the fingerprint of the data file, of the options that
           hold for every trial and of the strategy's code (strategy_code); a
           journal opened with another fingerprint is refused, and so is one with
           results but no record of the code (written before it was recorded).
  planned  every trial the sweep means to run, by number, with its setting;
           written before the trials run (for TPE: one batch at a time).
  results  one row per finished trial and phase (search, holdout): status,
           every summary figure (JSON), error text, duration, worker, the
           digest of its trade list. UNIQUE(key, phase): no trial is stored twice.
  daily    the daily returns (log returns of the daily balance) of each finished
           trial and phase, with their dates, as JSON: what the overfitting
           statistics are computed from. Written in the same transaction as
           the trial's result row.

WAL mode with synchronous=FULL and one transaction per result: a process killed
at any moment leaves every committed result in place and none half-written.

A journal says it is one in the SQLite header's application id. A file is
opened as a journal only when it is new or empty, carries that id, or is a
journal of ours from before the id (our three tables, or four with daily,
and nothing else, with a schema version in meta); anything else, another
program's database among it, is refused before anything is written to it, by
reading its header and tables read-only.
"""

import hashlib
import json
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import threading
import types
from collections.abc import Iterable
from pathlib import Path
from typing import Any

from ..errors import BacktestError, shown
from ..run.strategy_loader import load_strategy_class
from .space import canonical
from .trial_records import Phase, TrialOutcome, TrialRecord, TrialState

SCHEMA_VERSION = "1"
APPLICATION_ID = 0x57514253  # "WQBS" at offset 68 of the SQLite header
_SQLITE_MAGIC = b"SQLite format 3\x00"
PLAN_CHUNK = 20_000  # planned trials per transaction

_SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS planned (
    number INTEGER PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    setting TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    number INTEGER NOT NULL,
    key TEXT NOT NULL,
    phase TEXT NOT NULL,
    setting TEXT NOT NULL,
    status TEXT NOT NULL,
    figures TEXT,
    error TEXT,
    duration REAL NOT NULL,
    worker TEXT NOT NULL,
    trades_sha256 TEXT,
    finished_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    UNIQUE (key, phase)
);
CREATE TABLE IF NOT EXISTS daily (
    key TEXT NOT NULL,
    phase TEXT NOT NULL,
    dates TEXT NOT NULL,
    returns TEXT NOT NULL,
    PRIMARY KEY (key, phase)
);
"""


def file_fingerprint(path: str | os.PathLike[str]) -> dict:
    """Path, size, modification time and SHA-256 of a data file."""
    path = Path(path)
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    st = path.stat()
    return {"path": str(path.resolve()), "size": st.st_size, "mtime": st.st_mtime, "sha256": digest.hexdigest()}


def _code_digest(code: types.CodeType, digest: Any) -> None:
    # What the code does, not where it was typed: a cell run again under another name or at other
    # lines is the same code.
    digest.update(code.co_code)
    digest.update(repr((code.co_names, code.co_varnames)).encode("utf-8", "surrogatepass"))
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            _code_digest(const, digest)
        else:
            digest.update(repr(const).encode("utf-8", "surrogatepass"))


def _class_digest(klass: type) -> str:
    """The SHA-256 of a class defined without a file (a notebook's cell, a prompt): its functions'
    code and its other attributes' values, in name order."""
    digest = hashlib.sha256()
    for name, value in sorted(vars(klass).items()):
        if name in ("__module__", "__qualname__", "__dict__", "__weakref__"):
            continue
        digest.update(name.encode("utf-8", "surrogatepass") + b"\0")
        parts = [value.fget, value.fset, value.fdel] if isinstance(value, property) else [value]
        for part in parts:
            function = getattr(part, "__func__", part)  # staticmethod, classmethod
            code = getattr(function, "__code__", None)
            if isinstance(code, types.CodeType):
                _code_digest(code, digest)
            else:
                digest.update(repr(part).encode("utf-8", "surrogatepass"))
    return digest.hexdigest()


def strategy_code(strategy: str | type) -> dict[str, str]:
    """What the journal records as the strategy's code: module name -> SHA-256 of the file it was
    loaded from, for each module that defines the strategy class or a class it derives from (the
    strategy's own .py file, the compiled module's shared library, the host's template). A change
    to any of them can change every trial's figures. Other modules those files import, and the
    backtester itself, are not in it."""
    cls = load_strategy_class(strategy) if isinstance(strategy, str) else strategy
    code: dict[str, str] = {}
    for klass in cls.__mro__:
        name = klass.__module__
        path = getattr(sys.modules.get(name), "__file__", None)
        if name in code:
            continue
        if not path or path.startswith("<"):
            # No file: a built-in class (object), or one defined in a notebook's cell or at a prompt.
            if name == "__main__":
                code[f"{name}:{klass.__qualname__}"] = _class_digest(klass)
            continue
        digest = hashlib.sha256()
        try:
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
        except OSError as exc:
            raise BacktestError(f"cannot read the strategy's file {path}: {exc.strerror or exc}") from None
        code[name] = digest.hexdigest()
    return code


class BackgroundFingerprint:
    """file_fingerprint(path) worked out on a thread of its own while the caller goes on (hashing
    lets go of the GIL): a sweep loads the file meanwhile. ``result()`` waits for it and returns it,
    or raises what it raised; ``wait()`` only waits (a caller that is giving up: no thread is left
    running, which would keep the process from forking its workers)."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self._value: dict | None = None
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._work, args=(path,), name="data-fingerprint", daemon=True)
        self._thread.start()

    def _work(self, path: str | os.PathLike[str]) -> None:
        try:
            self._value = file_fingerprint(path)
        except BaseException as exc:  # noqa: BLE001 (raised in the caller's thread by result())
            self._error = exc

    def wait(self) -> None:
        self._thread.join()

    def result(self) -> dict:
        self.wait()
        if self._error is not None:
            raise self._error
        assert self._value is not None
        return self._value


def _flatten(options: dict, prefix: str = "") -> dict:
    """{"config": {"rate": 1}} -> {"config.rate": 1}, so that a refusal can name what differs."""
    flat = {}
    for key, value in options.items():
        if isinstance(value, dict):
            flat.update(_flatten(value, f"{prefix}{key}."))
        else:
            flat[f"{prefix}{key}"] = canonical(value)
    return flat


# The tables a journal of ours may hold, as the schema above makes them.
_OUR_TABLES = set(re.findall(r"CREATE TABLE IF NOT EXISTS (\w+)", _SCHEMA))


def _refuse(path: object, why: str) -> BacktestError:
    return BacktestError(f"--journal {path} {why}; nothing was written to it: give another --journal or --out")


def check_journal_file(path: str | os.PathLike[str]) -> None:
    """Refuses, in one line and without writing to it, a file that is not empty and not a journal of ours."""
    path = Path(path)
    if path.is_symlink() or (path.exists() and not path.is_file()):
        raise _refuse(path, "is not a regular file")
    if not path.exists():
        return
    try:
        with open(path, "rb") as f:
            header = f.read(100)
    except OSError as exc:
        raise _refuse(path, f"cannot be read ({exc.strerror or exc})") from None
    if not header:
        return
    if len(header) < 100 or not header.startswith(_SQLITE_MAGIC):
        raise _refuse(path, "is not an SQLite file, so not a sweep journal")
    application_id = int.from_bytes(header[68:72], "big")
    if application_id == APPLICATION_ID:
        return
    if application_id != 0:
        raise _refuse(path, f"is another program's database (application id {application_id:#x})")
    try:
        tables, schema = _tables_untouched(path)
    except (sqlite3.Error, OSError, ValueError) as exc:
        raise _refuse(path, f"cannot be read as a journal ({exc})") from None
    if not tables:
        return  # an empty database: nothing in it to lose
    if not tables <= _OUR_TABLES or schema is None:
        names = ", ".join(sorted(tables)[:5])
        raise _refuse(path, f"is another program's database (tables {shown(names)})")


def _tables_untouched(path: Path) -> tuple[set[str], Any]:
    """(table names, meta's schema or None) of an SQLite file, read without writing beside it.

    SQLite opening a database in WAL mode makes -wal and -shm files next to it,
    even read-only; "immutable" reads the main file alone. Where a -wal file is
    there already (tables may live only in it), both are read from a copy.
    """
    wal = Path(f"{path}-wal")
    with tempfile.TemporaryDirectory(prefix="wq-journal-check-") as scratch:
        if wal.is_file() and wal.stat().st_size:
            copy = Path(scratch) / "db"
            shutil.copyfile(path, copy)
            shutil.copyfile(wal, f"{copy}-wal")
            db = sqlite3.connect(str(copy))
        else:
            db = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro&immutable=1", uri=True)
        try:
            tables = {n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            tables.discard("sqlite_sequence")
            schema = None
            if "meta" in tables and tables <= _OUR_TABLES:
                row = db.execute("SELECT value FROM meta WHERE key = 'schema'").fetchone()
                schema = row[0] if row else None
        finally:
            db.close()
    return tables, schema


class Journal:
    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        check_journal_file(self.path)
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            self.db = sqlite3.connect(str(self.path), isolation_level=None, timeout=30)
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=FULL")
            # One transaction, so one sync of the log, for the id and the tables of a new journal.
            named = self.db.execute("PRAGMA application_id").fetchone()[0] == APPLICATION_ID
            stamp = "" if named else f"PRAGMA application_id = {APPLICATION_ID};"
            self.db.executescript(f"BEGIN;{stamp}{_SCHEMA}COMMIT;")
        except (OSError, sqlite3.Error) as exc:
            raise BacktestError(f"cannot open the journal {self.path}: {exc}") from None

    def close(self) -> None:
        self.db.close()

    def __enter__(self) -> "Journal":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- meta ---------------------------------------------------------------

    def check_fingerprint(self, data_file: dict, options: dict, code: dict[str, str] | None = None) -> None:
        """Records the fingerprint in a new journal; refuses one made for other data, options or code.

        The data counts as the same when its size and content hash are (a moved
        or touched copy is the same data); path and time are kept for the record.
        ``code``: strategy_code() of the strategy; by default that of ``options["strategy"]``.
        """
        if code is None:
            code = strategy_code(options["strategy"])
        stored = dict(self.db.execute("SELECT key, value FROM meta"))
        wanted = {
            "schema": SCHEMA_VERSION,
            "data": canonical(data_file),
            "options": canonical(options),
            "code": canonical(code),
        }
        if not stored:
            with self.db:
                self.db.execute("BEGIN")
                self.db.executemany("INSERT INTO meta (key, value) VALUES (?, ?)", wanted.items())
            return
        if stored.get("schema") != SCHEMA_VERSION:
            raise BacktestError(
                f"journal {self.path} has another layout (version {stored.get('schema')!r}); use another --journal"
            )
        old_data = json.loads(stored["data"])
        if (old_data.get("sha256"), old_data.get("size")) != (data_file["sha256"], data_file["size"]):
            raise BacktestError(
                f"journal {self.path} was made for other data ({old_data.get('path')}, "
                f"{old_data.get('size')} bytes); use another --journal or --out"
            )
        old_options = json.loads(stored["options"])
        if old_options != options:
            old_flat, new_flat = _flatten(old_options), _flatten(options)
            differ = sorted(k for k in set(old_flat) | set(new_flat) if old_flat.get(k) != new_flat.get(k))
            raise BacktestError(
                f"journal {self.path} was made with other fixed options ({', '.join(differ)} "
                f"differ); use another --journal or --out"
            )
        self._check_code(stored.get("code"), code)

    def _check_code(self, stored: str | None, code: dict[str, str]) -> None:
        """Refuses a journal whose trials another version of the strategy's code ran: their figures
        are not this code's. One with no record of the code is refused once it holds a result."""
        if stored is None:
            if self.db.execute("SELECT 1 FROM results LIMIT 1").fetchone() is not None:
                raise BacktestError(
                    f"journal {self.path} does not record the strategy's code it was made with (an older "
                    "journal), so its trials may not be this code's; use another --journal or --out"
                )
            with self.db:
                self.db.execute("BEGIN")
                self.db.execute("INSERT INTO meta (key, value) VALUES ('code', ?)", (canonical(code),))
            return
        old = json.loads(stored)
        if old == code:
            return
        changed = sorted(n for n in set(old) | set(code) if old.get(n) != code.get(n))
        raise BacktestError(
            f"journal {self.path} was made by other code: the strategy's code changed since "
            f"({', '.join(changed)}), so its trials are not served; use another --journal or --out "
            "to run them with this code"
        )

    # ---- planned trials -----------------------------------------------------

    def plan(self, settings: Iterable[dict]) -> None:
        """Adds the varied settings not planned yet, numbered on from the last one, in one transaction."""
        with self.db:
            self.db.execute("BEGIN IMMEDIATE")
            number = self.db.execute("SELECT COALESCE(MAX(number), -1) FROM planned").fetchone()[0]
            for setting in settings:
                key = canonical(setting)
                if self.db.execute("SELECT 1 FROM planned WHERE key = ?", (key,)).fetchone():
                    continue
                number += 1
                self.db.execute("INSERT INTO planned (number, key, setting) VALUES (?, ?, ?)", (number, key, key))

    def plan_grid(self, settings: Iterable[dict], total: float) -> None:
        """Plans a grid's combinations as they are generated, each numbered by its place in the grid.

        A chunk per transaction: the plan is never held whole, in memory or in
        one write-ahead log. A plan cut short by a kill is completed by the
        next call (rows already there are kept as they are).
        """
        if self.db.execute("SELECT COUNT(*) FROM planned").fetchone()[0] >= total:
            return
        chunk: list[tuple[int, str, str]] = []
        for number, setting in enumerate(settings):
            key = canonical(setting)
            chunk.append((number, key, key))
            if len(chunk) >= PLAN_CHUNK:
                self._add_planned(chunk)
                chunk = []
        if chunk:
            self._add_planned(chunk)

    def _add_planned(self, rows: list[tuple[int, str, str]]) -> None:
        try:
            with self.db:
                self.db.execute("BEGIN IMMEDIATE")
                self.db.executemany("INSERT OR IGNORE INTO planned (number, key, setting) VALUES (?, ?, ?)", rows)
        except sqlite3.Error as exc:
            raise BacktestError(f"cannot write to the journal {self.path}: {exc}") from None

    def planned(self) -> list[tuple[int, dict]]:
        """[(number, varied setting)] in number order."""
        return [(n, json.loads(s)) for n, s in self.db.execute("SELECT number, setting FROM planned ORDER BY number")]

    # ---- results ------------------------------------------------------------

    def record(self, outcome: TrialOutcome, setting: dict) -> bool:
        """Commits one finished trial; False when that trial and phase was already stored."""
        try:
            return self._insert(outcome, setting)
        except sqlite3.Error as exc:
            raise BacktestError(f"cannot write to the journal {self.path}: {exc}") from None

    def _insert(self, outcome: TrialOutcome, setting: dict) -> bool:
        figures = outcome.figures
        with self.db:
            self.db.execute("BEGIN IMMEDIATE")
            cursor = self.db.execute(
                "INSERT OR IGNORE INTO results (number, key, phase, setting, status, figures, error, duration, "
                "worker, trades_sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (
                    outcome.number,
                    outcome.key,
                    outcome.phase.value,
                    canonical(setting),
                    outcome.state.value,
                    None if figures is None else json.dumps(figures, allow_nan=True),
                    outcome.error,
                    float(outcome.duration),
                    str(outcome.worker),
                    outcome.trades_sha256,
                ),
            )
            added = cursor.rowcount == 1
            daily = outcome.daily
            if added and daily is not None:
                self.db.execute(
                    "INSERT OR IGNORE INTO daily (key, phase, dates, returns) VALUES (?, ?, ?, ?)",
                    (
                        outcome.key,
                        outcome.phase.value,
                        json.dumps(daily["dates"]),
                        json.dumps(daily["returns"], allow_nan=True),
                    ),
                )
        return added

    def results(self, phase: Phase) -> dict[str, TrialRecord]:
        """key -> the stored result of ``phase``, for every trial that has one, in number order."""
        rows = {}
        query = (
            "SELECT number, key, setting, status, figures, error, duration, worker, trades_sha256 "
            "FROM results WHERE phase = ? ORDER BY number"
        )
        for number, key, setting, status, figures, error, duration, worker, digest in self.db.execute(
            query, (phase.value,)
        ):
            rows[key] = TrialRecord(
                number=number,
                key=key,
                setting=json.loads(setting),
                state=TrialState(status),
                figures=None if figures is None else json.loads(figures),
                error=error,
                duration=duration,
                worker=worker,
                trades_sha256=digest,
            )
        return rows

    def done_keys(self, phase: Phase) -> set[str]:
        """The keys of the trials with a stored result of ``phase`` (failed ones included: they are not rerun)."""
        return {k for (k,) in self.db.execute("SELECT key FROM results WHERE phase = ?", (phase.value,))}

    def daily_returns(self, phase: Phase) -> dict:
        """key -> (dates as text, daily returns) of every finished trial of ``phase`` that kept them."""
        query = "SELECT key, dates, returns FROM daily WHERE phase = ?"
        return {key: (json.loads(d), json.loads(r)) for key, d, r in self.db.execute(query, (phase.value,))}
