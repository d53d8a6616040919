"""The sweep journal: an SQLite file where every finished trial is committed the moment it is known.

Tables:
  meta     key/value: the fingerprint of the data file and of the options that
           hold for every trial; a journal opened with another fingerprint is refused.
  planned  every trial the sweep means to run, by number, with its setting;
           written before the trials run (for TPE: one batch at a time).
  results  one row per finished trial and phase (search, holdout): status,
           every summary figure (JSON), error text, duration, worker, the
           digest of its trade list. UNIQUE(key, phase): no trial is stored twice.

WAL mode with synchronous=FULL and one transaction per result: a process killed
at any moment leaves every committed result in place and none half-written.
"""

import hashlib
import json
import sqlite3
from pathlib import Path

from ..errors import BacktestError
from .records import Phase, TrialOutcome, TrialRecord, TrialState
from .space import canonical

SCHEMA_VERSION = "1"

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
"""


def file_fingerprint(path) -> dict:
    """Path, size, modification time and SHA-256 of a data file."""
    path = Path(path)
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    st = path.stat()
    return {"path": str(path.resolve()), "size": st.st_size, "mtime": st.st_mtime, "sha256": digest.hexdigest()}


def _flatten(options: dict, prefix: str = "") -> dict:
    """{"config": {"rate": 1}} -> {"config.rate": 1}, so that a refusal can name what differs."""
    flat = {}
    for key, value in options.items():
        if isinstance(value, dict):
            flat.update(_flatten(value, f"{prefix}{key}."))
        else:
            flat[f"{prefix}{key}"] = canonical(value)
    return flat


class Journal:
    def __init__(self, path) -> None:
        self.path = Path(path)
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            self.db = sqlite3.connect(str(self.path), isolation_level=None, timeout=30)
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA synchronous=FULL")
            self.db.executescript(_SCHEMA)
        except (OSError, sqlite3.Error) as exc:
            raise BacktestError(f"cannot open the journal {self.path}: {exc}") from None

    def close(self) -> None:
        self.db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- meta ---------------------------------------------------------------

    def check_fingerprint(self, data_file: dict, options: dict) -> None:
        """Records the fingerprint in a new journal; refuses one made for other data or options.

        The data counts as the same when its size and content hash are (a moved
        or touched copy is the same data); path and time are kept for the record.
        """
        stored = dict(self.db.execute("SELECT key, value FROM meta"))
        wanted = {"schema": SCHEMA_VERSION, "data": canonical(data_file), "options": canonical(options)}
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

    # ---- planned trials -----------------------------------------------------

    def plan(self, settings) -> None:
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

    def planned(self):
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
        return cursor.rowcount == 1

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
