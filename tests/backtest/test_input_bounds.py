"""Every input is read within a bound, and what is beyond one is a single short error line with exit 2:
long lines and fields, huge integers, deep or long settings, devices and pipes, names that are not UTF-8."""

import json
import os
import threading

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from wq_backtest.cli import main
from wq_backtest.data import csv_loader

HEADER = "datetime,last_price,volume\n"
GOOD = "2024-01-02 09:00:01,100,2\n"
SHORT_LINE = 400  # what an error line may take at most, however large the input that caused it


def _run(capsys, *args):
    code = main([*map(str, args), "--no-progress", "--no-chart", "--no-report"])
    captured = capsys.readouterr()
    return code, captured.out, captured.err.splitlines()


def _one_short_error(code, err, *words):
    assert code == 2 and len(err) == 1, err
    assert err[0].startswith("wq-backtest: error: ") and len(err[0]) < SHORT_LINE, err[0][:SHORT_LINE]
    for word in words:
        assert word in err[0], err[0]


CSV_CASES = {
    "a 16 MB line": (HEADER + "2024-01-02 09:00:00,1" + "0" * (16 << 20) + ",1\n" + GOOD, ["line 2", "at most"]),
    "a 9 MB bad field": (HEADER + "2024-01-02 09:00:00,x" + "y" * (9 << 20) + ",1\n" + GOOD, ["line 2", "at most"]),
    "a 500 KB bad field": (
        HEADER + "2024-01-02 09:00:00,x" + "y" * (500 << 10) + ",1\n" + GOOD,
        ["512,001 characters"],
    ),
    "a 500 KB bad field, quoted": (
        HEADER + '2024-01-02 09:00:00,"x' + "y" * (500 << 10) + '",1\n' + GOOD,
        ["line 2", "512,001 characters"],
    ),
    "a 9 MB bad field, quoted": (
        HEADER + '2024-01-02 09:00:00,"' + "y" * (9 << 20) + '",1\n' + GOOD,
        ["line 2"],
    ),
    "a 2 MB time": (HEADER + "2" * (2 << 20) + ",100,1\n" + GOOD, ["line 2"]),
    "a 1 MB header": ("x" * (1 << 20) + ",last_price,volume\n" + GOOD, ["line 1"]),
    "a 600 KB header column": (HEADER.strip() + "," + "c" * (600 << 10) + "\n" + GOOD.strip() + ",1\n", []),
}


@pytest.mark.parametrize("text, words", CSV_CASES.values(), ids=CSV_CASES.keys())
def test_long_lines_and_fields_give_one_short_line(tmp_path, capsys, text, words):
    path = tmp_path / "data.csv"
    path.write_text(text)
    code, printed, err = _run(capsys, "--data", path, "--history-days", "0", "--out", tmp_path / "out")
    if not words:  # an unused column may be long: it is ignored, and its name is cut in the note
        # Beside the run's own warnings (one tick tested, no order), one note, every line short.
        notes = [line for line in err if not line.startswith("wq-backtest: warning: ")]
        assert code == 0 and len(notes) == 1 and "ignored columns" in notes[0], err
        assert all(len(line) < SHORT_LINE for line in err), err
        return
    _one_short_error(code, err, str(path), *words)


@pytest.mark.parametrize(
    "kind, value",
    [(pa.int64(), 2**53), (pa.int64(), 2**60), (pa.uint64(), 2**63 + 5), (pa.uint64(), 2**64 - 1)],
    ids=["int64 2**53", "int64 2**60", "uint64 2**63+5", "uint64 max"],
)
def test_parquet_integers_beyond_what_a_float_holds_name_row_and_column(tmp_path, capsys, kind, value):
    path = tmp_path / "ticks.parquet"
    table = pa.table(
        {
            "datetime": pa.array(["2024-01-02 09:00:00", "2024-01-02 09:00:01", "2024-01-02 09:00:02"]),
            "last_price": [100.0, 101.0, 102.0],
            "volume": pa.array([1, value, 3], type=kind),
        }
    )
    pq.write_table(table, path)
    code, _, err = _run(capsys, "--data", path, "--history-days", "0", "--out", tmp_path / "out")
    _one_short_error(code, err, "row 2", "'volume'", str(value))


def test_parquet_integers_within_the_bound_are_read_exactly(tmp_path, capsys):
    path = tmp_path / "ticks.parquet"
    times = [f"2024-01-0{2 + i // 5} 09:00:0{i % 5}" for i in range(10)]
    volume = pa.array([2**53 - 10 + i for i in range(10)], type=pa.uint64())
    pq.write_table(pa.table({"datetime": times, "last_price": [100.0] * 10, "volume": volume}), path)
    code, _, err = _run(capsys, "--data", path, "--history-days", "1", "--out", tmp_path / "out")
    assert code == 0, err


_DAY_SECONDS = 86_400
_YEAR_146M = 146_000_000 * 365 * _DAY_SECONDS  # seconds from 1970 to about the year 146,000,000
_REGULAR = [1_704_186_000 + s for s in range(4)]  # 2024-01-02 09:00:00 on, in seconds


def _times(unit, far, row):
    """Four ticks' times of a ``unit`` column (seconds scaled to it), with ``far`` in ``row`` (1 is the first)."""
    scale = {"s": 1, "ms": 1_000, "us": 1_000_000, "ns": 1_000_000_000}[unit]
    counts = [t * scale for t in _REGULAR]
    counts[row - 1] = far
    return pa.array(counts, pa.int64()).cast(pa.timestamp(unit))


FAR_TIMES = {
    "s, year 146,000,000": (lambda: _times("s", _YEAR_146M, 3), 3, "145905034-05-28"),
    "ms, year 146,000,000": (lambda: _times("ms", _YEAR_146M * 1000, 2), 2, "145905034-05-28"),
    "us, year 200,000": (lambda: _times("us", 200_000 * 365 * _DAY_SECONDS * 10**6, 3), 3, "201837-03-19"),
    "us, year 200,000 last": (lambda: _times("us", 200_000 * 365 * _DAY_SECONDS * 10**6, 4), 4, "201837-03-19"),
    "s, before the year 1": (lambda: _times("s", -3_000 * 365 * _DAY_SECONDS, 1), 1, "-1029-12-29"),
    "date, year 1,000,000": (
        lambda: pa.array([19724, 19724, 1_000_000 * 365, 19725], pa.int32()).cast(pa.date32()),
        3,
        "1001306-01-22",
    ),
}


@pytest.mark.parametrize("times, row, shown_time", FAR_TIMES.values(), ids=FAR_TIMES.keys())
def test_parquet_times_beyond_the_calendar_name_row_column_and_range(tmp_path, capsys, times, row, shown_time):
    path = tmp_path / "ticks.parquet"
    pq.write_table(pa.table({"datetime": times(), "last_price": [1.0, 2.0, 3.0, 4.0], "volume": [1, 2, 3, 4]}), path)
    code, printed, err = _run(capsys, "--data", path, "--history-days", "0", "--out", tmp_path / "out")
    _one_short_error(code, err, str(path), f"row {row}:", "column 'datetime'", shown_time, "0001-01-01", "9999-12-31")
    assert "finer" not in err[0] and printed == ""
    assert not (tmp_path / "out").exists()


def test_parquet_times_finer_than_a_microsecond_name_their_row(tmp_path, capsys):
    path = tmp_path / "ticks.parquet"
    times = _times("ns", _REGULAR[2] * 10**9 + 1, 3)
    pq.write_table(pa.table({"datetime": times, "last_price": [1.0, 2.0, 3.0, 4.0], "volume": [1, 2, 3, 4]}), path)
    code, _, err = _run(capsys, "--data", path, "--history-days", "0", "--out", tmp_path / "out")
    _one_short_error(code, err, str(path), "row 3:", "column 'datetime'", "finer than a microsecond")


SETTINGS = {
    "a 5000-digit integer": ('{"WQ1": ' + "9" * 5000 + "}", "5000 digits"),
    "a 5000-digit float": ('{"WQ1": 1.' + "5" * 5000 + "}", "5000 digits"),
    "nested 100,000 deep": ('{"WQ1": ' + "[" * 100_000 + "]" * 100_000 + "}", "levels deep"),
    "nested 33 deep": ('{"WQ1": ' + "[" * 32 + "]" * 32 + "}", "33 levels deep"),
    "2 MB long": ('{"direction": "' + "b" * (2 << 20) + '"}', "past"),
}


@pytest.mark.parametrize("text, words", SETTINGS.values(), ids=SETTINGS.keys())
def test_setting_files_beyond_their_bounds_give_one_short_line(tmp_path, capsys, text, words):
    path = tmp_path / "setting.json"
    path.write_text(text)
    code, _, err = _run(capsys, "--setting", path, "--out", tmp_path / "out")
    _one_short_error(code, err, str(path), words)
    assert not (tmp_path / "out").exists()


def test_a_setting_within_the_bounds_is_read(tmp_path, capsys):
    path = tmp_path / "setting.json"
    path.write_text(json.dumps({"WQ1": 3, "direction": "buy", "vol": 2}))
    code, _, err = _run(capsys, "--setting", path, "--out", tmp_path / "out")
    assert code == 0, err


@pytest.mark.parametrize(
    "option, device",
    [("--data", "/dev/zero"), ("--data", "/dev/urandom"), ("--setting", "/dev/zero"), ("--setting", "/dev/urandom")],
)
def test_devices_that_never_end_are_refused_at_once(tmp_path, capsys, option, device):
    if not os.path.exists(device):
        pytest.skip(f"no {device} here")
    code, _, err = _run(capsys, option, device, "--out", tmp_path / "out")
    _one_short_error(code, err, device)


def test_a_pipe_of_endless_text_is_read_only_up_to_its_bound(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(csv_loader, "MAX_STREAM_BYTES", 1 << 20)
    fifo = tmp_path / "ticks.csv"
    os.mkfifo(fifo)
    stop = threading.Event()

    def writer():
        try:
            with open(fifo, "w") as f:
                f.write(HEADER)
                while not stop.is_set():
                    f.write(GOOD * 1000)
        except BrokenPipeError:
            pass

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        code, _, err = _run(capsys, "--data", fifo, "--out", tmp_path / "out")
    finally:
        stop.set()
        thread.join(10)
    _one_short_error(code, err, str(fifo), "1,048,576 bytes")


def test_a_file_name_that_is_not_utf8_runs_and_is_named_escaped(tmp_path, capsys, write_csv):
    from hand_made import TICKS

    text = (tmp_path / write_csv(TICKS).name).read_bytes()
    name = os.fsdecode(b"ticks-\xff.csv")
    (tmp_path / name).write_bytes(text)
    out = tmp_path / "out"
    code, printed, err = _run(capsys, "--data", tmp_path / name, "--history-days", "0", "--out", out)
    assert code == 0, err
    assert "ticks-\\xff.csv" in printed
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    assert summary["source"].endswith("ticks-\\xff.csv")

    (tmp_path / name).write_bytes(text.replace(b"100.0", b"abc", 1))
    code, _, err = _run(capsys, "--data", tmp_path / name, "--history-days", "0", "--out", out)
    _one_short_error(code, err, "ticks-\\xff.csv")
