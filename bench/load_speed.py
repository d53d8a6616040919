"""How fast market data loads: a two-million-tick CSV read first, again from the column cache, and as Parquet.

    python bench/load_speed.py [--rows N] [--rounds R] [--strict]

Generates the data in a temporary folder (three months of one contract at two
ticks a second in two sessions a day, with quotes), then measures each way of
loading end to end, `load_market_data(path)` from file to checked columns,
every measurement in a fresh process (modules imported before the clock
starts) so that nothing is shared but the operating system's file cache. The
first load writes its cache entry on a background thread, so its time is
what a user waits for; the next process finds the entry complete. Prints rows per second and the peak memory the load
added at its peak and kept after it (a cache hit maps the columns, so their
pages count only as they are read), side by side with the targets, and the row-by-row reader the loader
keeps as its reference, on a slice of the file, for scale.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGETS = {"first load (CSV, parse + cache)": 2e6, "cached load": 10e6, "Parquet": 5e6}
SESSIONS_S = ((9 * 3600, 11 * 3600 + 1800), (13 * 3600 + 1800, 15 * 3600))


def generate(folder: Path, rows: int):
    """Writes ticks.csv and ticks.parquet of ``rows`` ticks; returns their paths."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    per_day = sum(2 * (end - start) for start, end in SESSIONS_S)
    offsets = np.concatenate([np.arange(start * 2, end * 2) for start, end in SESSIONS_S]) * 500  # ms in the day
    days = np.busday_offset("2024-01-02", np.arange(-(-rows // per_day)), roll="forward")
    stamps = (days.astype("M8[ms]")[:, None] + offsets[None, :].astype("m8[ms]")).reshape(-1)[:rows]
    text = np.char.replace(np.datetime_as_string(stamps, unit="ms"), "T", " ")
    rng = np.random.default_rng(7)
    price = 3500.0 + np.cumsum(rng.integers(-1, 2, rows)) * 0.5
    day_index = np.repeat(np.arange(len(days)), per_day)[:rows]
    volume = np.ones(rows)
    volume = np.cumsum(volume) - np.r_[0, np.cumsum(volume)[:-1]][np.searchsorted(day_index, day_index)]
    table = pa.table(
        {
            "datetime": pa.array(text),
            "last_price": price,
            "volume": volume,
            "bid_price_1": price - 0.5,
            "ask_price_1": price + 0.5,
        }
    )
    csv_path, parquet_path = folder / "ticks.csv", folder / "ticks.parquet"
    with open(csv_path, "wb") as f:
        f.write(",".join(table.column_names).encode() + b"\n")
        pacsv.write_csv(table, f, write_options=pacsv.WriteOptions(include_header=False, quoting_style="none"))
    pq.write_table(table.set_column(0, "datetime", pa.array(stamps.astype("M8[us]"))), parquet_path)
    return csv_path, parquet_path


def _memory_mb(field):
    """VmHWM (peak; unlike ru_maxrss not inherited from the parent) or VmRSS (now) of this process."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(mode, path, cache):
    """Runs in a fresh process: one load, its seconds and the peak memory it added."""
    from wq_backtest import load_market_data  # noqa: F401 (imports are not timed)
    from wq_backtest.data import csv_loader, parquet_loader  # noqa: F401

    peak_before, resident_before = _memory_mb("VmHWM"), _memory_mb("VmRSS")
    clock = time.perf_counter()
    if mode == "reference":
        raw = Path(path).read_bytes()
        data = csv_loader._read_row_by_row(Path(path), raw)
    else:
        data = load_market_data(path, cache_dir=cache, use_cache=mode != "parquet")
        if mode == "csv-read-through":  # a hit maps the columns lazily: here every page is read once
            for column in (
                data.ticks.times.view("i8"),
                data.ticks.last_price,
                data.ticks.volume,
                data.ticks.bid_price_1,
                data.ticks.ask_price_1,
            ):
                column.sum()
    seconds = time.perf_counter() - clock
    print(
        json.dumps(
            {
                "rows": len(data.ticks),
                "seconds": seconds,
                "added_mb": _memory_mb("VmHWM") - peak_before,
                "kept_mb": _memory_mb("VmRSS") - resident_before,
            }
        )
    )


def measure(mode, path, cache):
    done = subprocess.run(
        [sys.executable, __file__, "--child", mode, str(path), str(cache)], capture_output=True, text=True, check=True
    )
    return json.loads(done.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rows", type=int, default=2_000_000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--reference-rows", type=int, default=200_000, help="rows of the slice the row-by-row reader reads")
    p.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    p.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child(*args.child)

    with tempfile.TemporaryDirectory(prefix="wq-load-speed-") as tmp:
        folder = Path(tmp)
        print(f"generating {args.rows:,} ticks in {folder} ...", flush=True)
        csv_path, parquet_path = generate(folder, args.rows)
        print(
            f"ticks.csv {csv_path.stat().st_size / 1e6:.0f} MB, ticks.parquet {parquet_path.stat().st_size / 1e6:.0f} MB; "
            f"{os.cpu_count()} CPUs; {args.rounds} rounds, each load in a fresh process",
            flush=True,
        )
        with open(csv_path, "rb") as f:
            head = f.read()
        reference = folder / "slice.csv"
        reference.write_bytes(b"\n".join(head.split(b"\n", args.reference_rows + 1)[: args.reference_rows + 1]) + b"\n")
        del head

        results = {name: [] for name in TARGETS}
        results["cached load, every column read"] = []
        results["row-by-row reference"] = []
        for r in range(args.rounds):
            cache = folder / f"cache-{r}"
            results["first load (CSV, parse + cache)"].append(measure("csv", csv_path, cache))
            results["cached load"].append(measure("csv", csv_path, cache))
            results["cached load, every column read"].append(measure("csv-read-through", csv_path, cache))
            results["Parquet"].append(measure("parquet", parquet_path, cache))
        results["row-by-row reference"].append(measure("reference", reference, folder / "unused"))

    columns_mb = args.rows * 5 * 8 / 1e6
    print(f"\ncolumns of {args.rows:,} ticks: {columns_mb:.0f} MB\n")
    print(
        f"{'load':<34}{'median rows/s':>15}{'best rows/s':>14}{'median s':>10}{'peak +MB':>10}{'kept +MB':>10}"
        f"{'target':>12}  "
    )
    missed = False
    for name, runs in results.items():
        rates = [run["rows"] / run["seconds"] for run in runs]
        target = TARGETS.get(name)
        verdict = "" if target is None else ("met" if statistics.median(rates) >= target else "MISSED")
        missed |= verdict == "MISSED"
        target_text = "" if target is None else f">= {target / 1e6:g}M/s"
        print(
            f"{name:<34}{statistics.median(rates):>15,.0f}{max(rates):>14,.0f}"
            f"{statistics.median(run['seconds'] for run in runs):>10.3f}"
            f"{statistics.median(run['added_mb'] for run in runs):>10.0f}"
            f"{statistics.median(run['kept_mb'] for run in runs):>10.0f}{target_text:>12}  {verdict}"
        )
    return 1 if missed and args.strict else 0


if __name__ == "__main__":
    sys.exit(main())
