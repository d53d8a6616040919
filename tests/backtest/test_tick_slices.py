"""The work after a run goes through the tick columns a slice at a time, to keep its temporaries small.

What a user sees must not depend on where the slices end: every file a run writes is the same byte
for byte with slices of a few dozen ticks as with one slice over everything, and each sliced pass
gives what the whole-column expression gives on series whose features straddle slice ends.
"""

import base64
import json
import re
import zlib

import numpy as np
import pytest
from wq_backtest.cli import main
from wq_backtest.output.report_data import Packer
from wq_backtest.run import tick_chunks
from wq_backtest.run.tick_chunks import falls, peak_at, run_starts

SCRIPTED = "scripted_strategy:ScriptedStrategy"
WHOLE = 1 << 40  # one slice over any series
SIZES = [1, 2, 3, 7, 64, 999]


def _two_days_csv(path, rng):
    """Two days of half-second ticks with quotes, a lunch pause and a one-tick price spike in each session."""
    rows = ["datetime,last_price,volume,bid_price_1,ask_price_1"]
    for day in ("2024-01-02", "2024-01-03"):
        for start, count in (("09:00", 5_000), ("13:30", 4_000)):
            base = np.datetime64(f"{day}T{start}", "ms")
            price = 3_500 + np.cumsum(rng.integers(-1, 2, count)) * 0.5
            price[count // 2] += 40  # a one-tick spike
            volume = np.cumsum(rng.integers(0, 3, count))
            for k in range(count):
                moment = str(base + np.timedelta64(500 * k, "ms")).replace("T", " ")
                rows.append(f"{moment},{price[k]},{volume[k]},{price[k] - 0.5},{price[k] + 0.5}")
    path.write_text("\n".join(rows) + "\n", encoding="utf-8")
    return path


def _written(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


@pytest.mark.parametrize("data", ["embedded", "two days with pauses and spikes"])
def test_the_files_a_run_writes_are_the_same_whatever_the_slice_size(data, tmp_path, monkeypatch):
    args = ["--no-progress"]
    if data != "embedded":
        # Orders that fill at once (marketable limits), at ticks on both sides of slice ends.
        script = [[n, op, price, 1] for n, op, price in ((40, "buy", 9e9), (63, "sell", 1.0), (64, "short", 1.0))]
        script += [[3_000 + 7 * k, ("cover", "short")[k % 2], (9e9, 1.0)[k % 2], 1] for k in range(60)]
        script += [[12_000, "cover", 9e9, 1]]
        setting = tmp_path / "setting.json"
        setting.write_text(json.dumps({"script": script}), encoding="utf-8")
        csv = _two_days_csv(tmp_path / "ticks.csv", np.random.default_rng(3))
        args += ["--data", str(csv), "--strategy", SCRIPTED, "--setting", str(setting), "--history-days", "0"]
    outputs = {}
    for size in (WHOLE, 64):
        monkeypatch.setattr(tick_chunks, "CHUNK", size)
        out = tmp_path / f"out-{size}"
        assert main([*args, "--out", str(out)]) == 0
        outputs[size] = _written(out)
    whole, sliced = outputs[WHOLE], outputs[64]
    assert {"equity.png", "report.html", "summary.json", "daily.csv", "trades.csv"} <= set(whole)
    assert json.loads(whole["summary.json"])["total_trade_count"] > 2
    assert sorted(whole) == sorted(sliced)
    assert [name for name in whole if whole[name] != sliced[name]] == []


def _series(rng, n=1_000):
    """A random walk with a peak and a trough placed just after slice ends of several sizes."""
    values = 1_000 + np.cumsum(rng.normal(size=n))
    values[64] = values.max() + 30
    values[65] = values.min() - 60
    values[999] = values.max() + 5
    return values


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("start", [None, 5_000.0, -1e9])
def test_falls_and_peaks_are_those_of_the_running_peak(size, start, monkeypatch):
    values = _series(np.random.default_rng(size))
    whole = np.maximum.accumulate(values if start is None else np.r_[start, values])
    whole = whole if start is None else whole[1:]
    monkeypatch.setattr(tick_chunks, "CHUNK", size)
    got = falls(values, start)
    assert got.dtype == np.float64
    assert np.array_equal(got, values - whole)
    for at in (0, 63, 64, 65, 500, 999):
        assert peak_at(values, at, start) == whole[at]


@pytest.mark.parametrize("size", SIZES)
def test_runs_begin_where_the_key_changes_across_slice_ends(size, monkeypatch):
    minutes = np.repeat(np.arange(40), np.random.default_rng(1).integers(1, 70, 40))
    expected = np.flatnonzero(np.r_[True, minutes[1:] != minutes[:-1]])
    monkeypatch.setattr(tick_chunks, "CHUNK", size)
    got = run_starts(len(minutes), lambda s, e: minutes[s:e])
    assert got.tolist() == expected.tolist()
    assert run_starts(0, lambda s, e: minutes[s:e]).tolist() == []
    assert run_starts(1, lambda s, e: minutes[s:e]).tolist() == [0]


def _unpack(packer):
    """The columns of a packed block as the page reads them back."""
    raw = zlib.decompress(base64.b64decode(packer.block()), 31)
    columns = {}
    for c in packer.spec:
        if c["kind"] == "dq":
            steps = np.frombuffer(raw, np.int32, c["count"], c["offset"])
            columns[c["name"]] = np.cumsum(steps.astype(np.int64)) * c["quantum"]
        elif c["kind"] == "dt":
            steps = np.frombuffer(raw, np.int32, c["count"], c["offset"])
            columns[c["name"]] = np.r_[c["first"], c["first"] + np.cumsum(steps.astype(np.int64))]
        else:
            columns[c["name"]] = np.frombuffer(raw, c["kind"], c["count"], c["offset"])
    return {c["name"]: c["kind"] for c in packer.spec}, columns


@pytest.mark.parametrize("size", [3, 64, WHOLE])
def test_packed_columns_read_back_as_given_when_a_late_slice_breaks_the_price_steps(size, monkeypatch):
    monkeypatch.setattr(tick_chunks, "CHUNK", size)
    rng = np.random.default_rng(5)
    on_ticks = 3_000 + np.cumsum(rng.integers(-2, 3, 500)) * 0.2
    off_tick = on_ticks.copy()
    off_tick[-1] += 0.07  # the last price alone is no multiple of the tick
    t = np.datetime64("2024-01-02T09:00", "ms").astype(np.int64) + np.cumsum(rng.integers(0, 900, 500))
    t[300] += 2**33  # a step too wide for int32: the times are kept whole
    packer = Packer()
    packer.prices("exact", on_ticks, 0.2)
    packer.prices("inexact", off_tick, 0.2)
    packer.times("t", t)
    packer.times("t-narrow", t[:300])
    packer.floats("vol", np.arange(500.0), "f4")
    kinds, columns = _unpack(packer)
    assert kinds == {"exact": "dq", "inexact": "f8", "t": "f8", "t-narrow": "dt", "vol": "f4"}
    assert np.allclose(columns["exact"], on_ticks, rtol=0, atol=1e-9)
    assert np.array_equal(columns["inexact"], off_tick)
    assert np.array_equal(columns["t"], t.astype(np.float64))
    assert columns["t-narrow"].tolist() == t[:300].tolist()
    assert np.array_equal(columns["vol"], np.arange(500.0, dtype="f4"))
    assert re.fullmatch(r"[A-Za-z0-9+/=]*", Packer().block())
