"""Random corruptions of valid tick and bar files: each is one line naming the right line, never a traceback,
and the output folder of an earlier run stays exactly as it was."""

import contextlib
import gzip
import io
import os
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from waiting import seconds
from wq_backtest.cli import main

ROOT = Path(__file__).resolve().parents[2]
STRATEGY = "scripted_strategy:ScriptedStrategy"
TICK_HEADER = ["datetime", "last_price", "volume", "bid_price_1", "ask_price_1"]
BAR_HEADER = ["datetime", "open", "high", "low", "close", "volume"]
PRICES = {"tick": ["last_price"], "bar": ["open", "high", "low", "close"]}
QUOTES = ["bid_price_1", "ask_price_1"]


def _tick_rows(n):
    rows = []
    for i in range(n):
        second, half = divmod(i, 2)
        price = 100.0 + i % 7
        moment = f"2024-01-02 {9 + second // 3600:02d}:{second // 60 % 60:02d}:{second % 60:02d}.{half * 500:03d}"
        rows.append([moment, f"{price}", f"{i}", f"{price - 0.5}", f"{price + 0.5}"])
    return rows


def _bar_rows(n):
    rows = []
    for i in range(n):
        o = 100.0 + i % 5
        rows.append([f"2024-01-02 {9 + i // 60:02d}:{i % 60:02d}:00", f"{o}", f"{o + 2}", f"{o - 1}", f"{o + 1}", "7"])
    return rows


BASES = {
    "ticks": ("tick", TICK_HEADER, _tick_rows(40)),
    "bars": ("bar", BAR_HEADER, _bar_rows(40)),
    "many ticks": ("tick", TICK_HEADER, _tick_rows(20000)),
}


def _text(header, rows):
    return "\n".join([",".join(header)] + [",".join(r) for r in rows]) + "\n"


def _earlier(moment, kind, same):
    from datetime import datetime, timedelta

    t = datetime.fromisoformat(moment)
    if same:
        return moment
    return (t - (timedelta(seconds=1) if kind == "tick" else timedelta(minutes=1))).isoformat(sep=" ")


@st.composite
def corrupted_files(draw):
    """(bytes, gzipped, line or None, reason fragment)."""
    base = draw(st.sampled_from(sorted(BASES)))
    kind, header, rows = BASES[base]
    rows = [list(r) for r in rows]
    header = list(header)
    n = len(rows)
    k = n - 1 if base == "many ticks" else draw(st.integers(0, n - 1))
    fault = draw(
        st.sampled_from(
            [
                "nan",
                "inf",
                "zero price",
                "negative price",
                "negative volume",
                "negative quote",
                "not a number",
                "out of order",
                "repeated bar",
                "extra field",
                "missing field",
                "blank line",
                "invalid utf-8",
                "nul",
                "missing column",
                "header only",
                "empty",
                "truncated gzip",
            ]
        )
    )
    line, reason, raw = k + 2, None, None
    if fault in ("nan", "inf"):
        column = draw(st.sampled_from(PRICES[kind] + ["volume"] + (QUOTES if kind == "tick" else [])))
        value = draw(st.sampled_from(["nan", "NaN"] if fault == "nan" else ["inf", "-inf", "1e999"]))
        rows[k][header.index(column)] = value
        reason = f"column '{column}': '{value}' is not a finite number"
    elif fault in ("zero price", "negative price"):
        column = draw(st.sampled_from(PRICES[kind]))
        value = "0" if fault == "zero price" else draw(st.sampled_from(["-1", "-0.5", "-100.0"]))
        rows[k][header.index(column)] = value
        reason = f"column '{column}': '{value}' must be greater than 0"
    elif fault in ("negative volume", "negative quote"):
        if fault == "negative quote" and kind != "tick":
            fault = "negative volume"
        column = "volume" if fault == "negative volume" else draw(st.sampled_from(QUOTES))
        rows[k][header.index(column)] = "-3"
        reason = f"column '{column}': '-3' must not be negative"
    elif fault == "not a number":
        column = draw(st.sampled_from(header[1:]))
        value = draw(st.sampled_from(["abc", "", "1,5".replace(",", ";"), "--1"]))
        rows[k][header.index(column)] = value
        reason = f"column '{column}': '{value}' is not a number"
    elif fault in ("out of order", "repeated bar"):
        if k == 0:
            k, line = 1, 3
        same = fault == "repeated bar" and kind == "bar"
        rows[k][0] = _earlier(rows[k - 1][0], kind, same)
        reason = "is earlier than the previous row's" if kind == "tick" else "is not later than the previous bar's"
    elif fault in ("extra field", "missing field"):
        rows[k] = rows[k] + ["1"] if fault == "extra field" else rows[k][:-1]
        reason = f"expected {len(header)} fields as in the header, found {len(rows[k])}"
    elif fault == "blank line":
        rows.insert(k, [""])
        reason = "blank line inside the data"
    elif fault in ("invalid utf-8", "nul"):
        text = _text(header, rows).encode()
        lines = text.split(b"\n")
        cut = draw(st.integers(0, len(lines[k + 1])))
        bad = draw(st.sampled_from([b"\xff", b"\xc3\x28", b"\x80"])) if fault == "invalid utf-8" else b"\x00"
        lines[k + 1] = lines[k + 1][:cut] + bad + lines[k + 1][cut:]
        raw = b"\n".join(lines)
        reason = "not a UTF-8 text file" if fault == "invalid utf-8" else "NUL byte"
    elif fault == "missing column":
        column = draw(st.sampled_from([c for c in header if c not in QUOTES and c != "last_price"]))
        at = header.index(column)
        header.pop(at)
        for r in rows:
            r.pop(at)
        line, reason = 1, f"lacks column '{column}'"
    elif fault == "header only":
        rows, line, reason = [], None, "no data rows after the header"
    elif fault == "empty":
        raw, line, reason = b"", None, "empty file"
    if raw is None:
        raw = _text(header, rows).encode()
    if draw(st.booleans()) and fault != "empty":
        raw = raw.replace(b"\n", b"\r\n")
    gzipped = fault == "truncated gzip" or draw(st.booleans())
    if gzipped:
        raw = gzip.compress(raw, mtime=0)
    if fault == "truncated gzip":
        raw = raw[: draw(st.integers(10, len(raw) - 1))]
        line, reason = None, "cannot read"
    return raw, gzipped, line, reason


def _snapshot(folder):
    return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def earlier_output(tmp_path_factory):
    """An output folder from a successful run, and what it held."""
    root = tmp_path_factory.mktemp("property")
    data = root / "good.csv"
    kind, header, rows = BASES["ticks"]
    data.write_text(_text(header, rows), encoding="utf-8")
    out = root / "out"
    with contextlib.redirect_stdout(io.StringIO()):
        assert (
            main(
                [
                    "--data",
                    str(data),
                    "--strategy",
                    STRATEGY,
                    "--history-days",
                    "0",
                    "--out",
                    str(out),
                    "--no-chart",
                    "--no-report",
                    "--no-progress",
                    "--no-cache",
                ]
            )
            == 0
        )
    return root, out, _snapshot(out)


def _expected_start(path, line):
    return f"wq-backtest: error: {path}: line {line}: " if line is not None else f"wq-backtest: error: {path}: "


@settings(
    max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow]
)
@given(corrupted_files())
def test_every_corruption_is_one_line_with_its_line_and_the_old_output_stays(earlier_output, corrupted):
    root, out, before = earlier_output
    raw, gzipped, line, reason = corrupted
    path = root / ("bad.csv.gz" if gzipped else "bad.csv")
    path.write_bytes(raw)
    err, printed = io.StringIO(), io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(printed):
        code = main(
            [
                "--data",
                str(path),
                "--strategy",
                STRATEGY,
                "--out",
                str(out),
                "--no-chart",
                "--no-report",
                "--no-progress",
            ]
        )
    lines = err.getvalue().splitlines()
    assert code == 2
    assert printed.getvalue() == ""
    assert len(lines) == 1, lines
    assert lines[0].startswith(_expected_start(path, line)), lines[0]
    assert reason in lines[0]
    assert _snapshot(out) == before
    assert sorted(p.name for p in root.iterdir() if p.name.startswith(".")) == []


def _spoil_line(text, line, bad):
    """The text as bytes with ``bad`` put into the middle of line ``line``."""
    lines = text.encode().split(b"\n")
    middle = len(lines[line - 1]) // 2
    lines[line - 1] = lines[line - 1][:middle] + bad + lines[line - 1][middle:]
    return b"\n".join(lines)


SUBPROCESS_CASES = {
    "truncated gzip": (
        "bad.csv.gz",
        gzip.compress(_text(TICK_HEADER, _tick_rows(300)).encode())[:-40],
        None,
        "cannot read",
    ),
    "NUL byte": ("bad.csv", _spoil_line(_text(TICK_HEADER, _tick_rows(30)), 6, b"\x00"), 6, "NUL byte"),
    "invalid UTF-8": ("bad.csv", _spoil_line(_text(BAR_HEADER, _bar_rows(30)), 9, b"\xe9"), 9, "not a UTF-8 text file"),
    "bad last row of a large file": (
        "bad.csv",
        (_text(TICK_HEADER, _tick_rows(20000)) + "2024-01-02 20:00:00,1,-1,1,1\n").encode(),
        20002,
        "column 'volume': '-1' must not be negative",
    ),
}


@pytest.mark.parametrize("name, raw, line, reason", SUBPROCESS_CASES.values(), ids=SUBPROCESS_CASES.keys())
def test_the_command_never_shows_a_traceback(earlier_output, tmp_path, name, raw, line, reason):
    _, out, before = earlier_output
    path = tmp_path / name
    path.write_bytes(raw)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(ROOT / p) for p in ("tests/backtest", "tests/twin")))
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "wq_backtest.cli",
            "--data",
            str(path),
            "--strategy",
            STRATEGY,
            "--out",
            str(out),
            "--no-progress",
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=seconds(120),
    )
    assert done.returncode == 2
    assert done.stdout == ""
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith(_expected_start(path, line))
    assert reason in done.stderr
    assert _snapshot(out) == before
