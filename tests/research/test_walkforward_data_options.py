"""A walk-forward reads its data through the same read options as a single run and a sweep.

Each sample in samples/ is another vendor's layout of the same market. Read
with its options, a walk-forward of it must give exactly what the walk-forward
of the same data written in the loader's own layout gives; without one of its
options it must read other data (or refuse the file), and its journals must
refuse a resume with other read options.
"""

from datetime import timezone
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest
from wq_backtest import load_market_data

SAMPLES = Path(__file__).resolve().parents[2] / "samples"
EXCHANGE_ZONE = "Asia/Shanghai"
# The samples hold six trading days: a day of history, then windows of two training days and one test day.
WINDOWS = ("--history-days", "1", "--train", "2", "--test", "1", "--vary", "WQ1=3,4", "--vary", "WQ2=6,8")

SEMICOLON = (
    "--sep", ";",
    "--columns", "date=Date,time=Time,last_price=Last,volume=Size,bid_price_1=Bid,ask_price_1=Ask",
    "--time-format", "%Y.%m.%d %H:%M:%S.%f",
    "--volume", "per-trade",
)  # fmt: skip
EPOCH = (
    "--columns", "datetime=timestamp,last_price=price,volume=qty",
    "--time-format", "epoch-ms",
    "--tz", EXCHANGE_ZONE,
    "--volume", "per-trade",
)  # fmt: skip
US_BARS = ("--columns", "date=Date,time=Time", "--time-format", "%m/%d/%Y %H:%M", "--bar-time", "end")
UTC_TIMES = ("--tz", EXCHANGE_ZONE, "--data-tz", "UTC")


def _keywords(options):
    """The loader's keywords of command-line read options."""
    pairs = dict(zip(options[::2], options[1::2]))
    return {name[2:].replace("-", "_"): value for name, value in pairs.items()}


def _stamp(times):
    return [str(t).replace("T", " ") for t in times.astype("M8[ms]")]


def _write_plain(data, path, times=None):
    """``data`` as a CSV file in the loader's own layout; ``times``: other time texts for its rows."""
    if data.kind == "bar":
        series, names = data.bars, ("open", "high", "low", "close", "volume")
    else:
        series = data.ticks
        names = ("last_price", "volume") + (() if series.bid_price_1 is None else ("bid_price_1", "ask_price_1"))
    columns = [getattr(series, name).tolist() for name in names]
    with open(path, "w", encoding="utf-8") as f:
        f.write(",".join(("datetime", *names)) + "\n")
        for t, *values in zip(times or _stamp(series.times), *columns):
            f.write(",".join([t, *(repr(float(v)) for v in values)]) + "\n")
    return path


def _utc_file(folder):
    """The epoch sample's ticks in the loader's columns, their times written in UTC without a zone."""
    ticks = load_market_data(SAMPLES / "ticks_epoch_ms.csv", **_keywords(EPOCH)).ticks
    zone = ZoneInfo(EXCHANGE_ZONE)
    times = [
        f"{t.replace(tzinfo=zone).astimezone(timezone.utc):%Y-%m-%d %H:%M:%S.%f}"[:-3]
        for t in ticks.times.astype("M8[us]").tolist()
    ]
    from wq_backtest.data.market_data import MarketData

    return _write_plain(MarketData(ticks=ticks), folder / "ticks_utc.csv", times)


def _sample(name, folder):
    return _utc_file(folder) if name == "ticks_utc.csv" else SAMPLES / name


CASES = {
    "ticks_semicolon.csv": SEMICOLON,
    "ticks_epoch_ms.csv": EPOCH,
    "bars_us_end.csv": US_BARS,
    "ticks_utc.csv": UTC_TIMES,
}


def _outcome(walkforward, data, options, out):
    """(exit status, stderr, windows.csv, trades.csv) of a walk-forward of ``data`` read with ``options``."""
    code, _, err = walkforward("--data", data, *options, *WINDOWS, "--workers", "2", "--out", out, "--no-progress")
    texts = [(out / name).read_text(encoding="utf-8") if code == 0 else None for name in ("windows.csv", "trades.csv")]
    return code, err, *texts


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("layouts")


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_sample_read_with_its_options_walks_forward_as_the_same_data_in_our_layout(
    walkforward, folder, tmp_path, name
):
    options = CASES[name]
    sample = _sample(name, folder)
    plain = _write_plain(load_market_data(sample, **_keywords(options)), tmp_path / "plain.csv")
    code, err, windows, trades = _outcome(walkforward, sample, options, tmp_path / "sample")
    assert code == 0, err
    want = _outcome(walkforward, plain, (), tmp_path / "plain")
    assert want[0] == 0, want[1]
    assert len(trades.splitlines()) > 1  # the strategy traded out of sample: the comparison means something
    assert (windows, trades) == want[2:]


# A driver with a thread beside its main one spawns its workers (a fork could copy a held lock), and
# each spawned worker loads the file itself: with the same read options.
SPAWNING = """
import sys, threading
threading.Thread(target=threading.Event().wait, daemon=True).start()
from wq_backtest.cli import main
sys.exit(main())
"""


def test_spawned_workers_read_the_file_with_the_same_options(walkforward, tmp_path):
    import subprocess
    import sys

    from sweep_helpers import child_env

    sample = SAMPLES / "ticks_epoch_ms.csv"
    plain = _write_plain(load_market_data(sample, **_keywords(EPOCH)), tmp_path / "plain.csv")
    want = _outcome(walkforward, plain, (), tmp_path / "plain")
    assert want[0] == 0, want[1]
    out = tmp_path / "spawned"
    done = subprocess.run(
        [sys.executable, "-c", SPAWNING, "walkforward", "--data", str(sample), *EPOCH, *WINDOWS,
         "--workers", "2", "--out", str(out), "--no-progress"],
        env=dict(child_env(), WQ_BACKTEST_CACHE_DIR=str(tmp_path / "cache")), capture_output=True, text=True,
        timeout=300,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert tuple((out / name).read_text(encoding="utf-8") for name in ("windows.csv", "trades.csv")) == want[2:]


# Each option left out (or given its other value): the walk-forward reads other data or cannot read the file.
@pytest.mark.parametrize(
    "name, option, instead, differs",
    [
        ("ticks_semicolon.csv", "--sep", None, "refused"),
        ("ticks_semicolon.csv", "--columns", None, "refused"),
        ("ticks_epoch_ms.csv", "--time-format", None, "refused"),
        ("ticks_epoch_ms.csv", "--tz", None, "refused"),  # an epoch time needs the zone it is converted to
        ("ticks_epoch_ms.csv", "--tz", "Europe/London", "trades"),
        ("ticks_utc.csv", "--data-tz", None, "trades"),
        ("ticks_epoch_ms.csv", "--volume", "cumulative", "note"),
        ("bars_us_end.csv", "--bar-time", "start", "trades"),
    ],
)
def test_each_read_option_reaches_the_walk_forwards_data(walkforward, folder, tmp_path, name, option, instead, differs):
    options = CASES[name]
    at = options.index(option)
    other = options[:at] + (() if instead is None else (option, instead)) + options[at + 2 :]
    sample = _sample(name, folder)
    given = _outcome(walkforward, sample, options, tmp_path / "given")
    assert given[0] == 0, given[1]
    code, err, windows, trades = _outcome(walkforward, sample, other, tmp_path / "other")
    if differs == "refused":
        assert code == 2 and err.startswith("wq-backtest walkforward: error: ") and err.count("\n") == 1, err
        return
    assert code == 0, err
    if differs == "trades":
        assert len(trades.splitlines()) > 1 and trades != given[3]
    else:  # the strategy does not trade on volume; what tells is the note on how the volume was read
        assert "give --volume per-trade" in err and "give --volume per-trade" not in given[1]


# Every window's journal is checked before any trial runs: one lost journal does not let the
# resume run (and journal) its window read otherwise before the next window's refuses it.
@pytest.mark.parametrize("lost, refusing", [(None, 1), (1, 2)])
def test_a_journal_refuses_a_resume_with_other_read_options(walkforward, tmp_path, lost, refusing):
    out = tmp_path / "wf"
    assert _outcome(walkforward, SAMPLES / "bars_us_end.csv", US_BARS, out)[0] == 0
    if lost is not None:
        (out / f"journal-window-{lost:03d}.sqlite").unlink()
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    starts = US_BARS[:-1] + ("start",)
    code, err, _, _ = _outcome(walkforward, SAMPLES / "bars_us_end.csv", starts, out)
    assert code == 2 and err.count("\n") == 1
    assert (
        f"journal-window-{refusing:03d}.sqlite was made with other fixed options (data_format.bar_time differ)" in err
    )
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
