"""Parquet input: the columns of the CSV forms, the same rules, faults named by row and column."""

import json
from datetime import datetime

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest
from hand_made import SCRIPT, TICKS
from wq_backtest import DEFAULT_FILE, DataError, load_market_data
from wq_backtest.cli import main

SCRIPTED = "scripted_strategy:ScriptedStrategy"


def _trades_of(data, out, capsys):
    setting = out.parent / "setting.json"
    setting.write_text(json.dumps({"script": SCRIPT}), encoding="utf-8")
    code = main(
        [
            "--data",
            str(data),
            "--strategy",
            SCRIPTED,
            "--setting",
            str(setting),
            "--history-days",
            "0",
            "--out",
            str(out),
            "--no-chart",
            "--no-report",
            "--no-progress",
        ]
    )
    capsys.readouterr()
    assert code == 0
    return (out / "trades.csv").read_text(encoding="utf-8")


def test_a_parquet_file_made_from_a_csv_backtests_to_the_same_trades(write_csv, tmp_path, capsys):
    csv_file = write_csv(TICKS)
    parquet_file = tmp_path / "ticks.parquet"
    pq.write_table(pacsv.read_csv(csv_file), parquet_file)  # datetime becomes a timestamp column
    from_csv = _trades_of(csv_file, tmp_path / "out-csv", capsys)
    from_parquet = _trades_of(parquet_file, tmp_path / "out-parquet", capsys)
    assert len(from_csv.splitlines()) == 1 + 4
    assert from_parquet == from_csv


def test_the_real_strategy_trades_the_same_on_the_default_data_as_parquet(tmp_path, capsys):
    parquet_file = tmp_path / "default.parquet"
    pq.write_table(pacsv.read_csv(DEFAULT_FILE), parquet_file)
    trades = {}
    for name, data in (("csv", DEFAULT_FILE), ("parquet", parquet_file)):
        out = tmp_path / name
        assert (
            main(
                [
                    "--data",
                    str(data),
                    "--strategy",
                    "wq_minute_ib:WQibMinute",
                    "--out",
                    str(out),
                    "--no-chart",
                    "--no-report",
                    "--no-progress",
                ]
            )
            == 0
        )
        trades[name] = (out / "trades.csv").read_text(encoding="utf-8")
    capsys.readouterr()
    assert len(trades["csv"].splitlines()) > 10
    assert trades["parquet"] == trades["csv"]


def test_bars_are_told_by_their_columns_and_text_times_are_read_as_in_csv(tmp_path):
    path = tmp_path / "bars.parquet"
    pq.write_table(
        pa.table(
            {
                "DateTime": ["2024-01-02 09:00", "2024-01-02T09:01:00"],
                "open": [10, 11],
                "high": [12.0, 13.0],
                "low": [9.0, 10.5],
                "close": [11.0, 12.0],
                "volume": [4, 8],
                "note": ["a", "b"],
            }
        ),
        path,
    )
    data = load_market_data(path)
    assert data.kind == "bar"
    assert data.bars.times.astype(datetime).tolist() == [datetime(2024, 1, 2, 9, 0), datetime(2024, 1, 2, 9, 1)]
    assert data.bars.open.tolist() == [10.0, 11.0]
    assert data.ignored_columns == ("note",)
    assert len(data.ticks) == 8


def _ticks(**changes):
    columns = {
        "datetime": pa.array([datetime(2024, 1, 2, 9, 0, s) for s in range(4)], pa.timestamp("ms")),
        "last_price": pa.array([1.0, 2.0, 3.0, 4.0]),
        "volume": pa.array([1, 2, 3, 4], pa.int64()),
    }
    columns.update(changes)
    return pa.table(columns)


BAD_PARQUET = {
    "negative volume": (_ticks(volume=pa.array([1, 2, -3, 4])), 3, "column 'volume': '-3.0' must not be negative"),
    "null price": (_ticks(last_price=pa.array([1.0, None, 3.0, 4.0])), 2, "column 'last_price': no value"),
    "NaN price": (_ticks(last_price=pa.array([1.0, 2.0, 3.0, float("nan")])), 4, "'nan' is not a finite number"),
    "times out of order": (
        _ticks(
            datetime=pa.array(
                ["2024-01-02 09:00:00", "2024-01-02 09:00:02", "2024-01-02 09:00:01", "2024-01-02 09:00:03"]
            )
        ),
        3,
        "is earlier than the previous row's",
    ),
    "bad time text": (
        _ticks(datetime=pa.array(["2024-01-02 09:00:00", "soon", "2024-01-02 09:00:01", "2024-01-02 09:00:03"])),
        2,
        "column 'datetime': 'soon' is not a date and time",
    ),
    "zoned times": (
        _ticks(
            datetime=pa.array([datetime(2024, 1, 2, 9, 0, s) for s in range(4)], pa.timestamp("us", tz="Asia/Shanghai"))
        ),
        1,
        "have a time zone",
    ),
    "text price": (_ticks(last_price=pa.array(["1", "2", "x", "4"])), 3, "column 'last_price': 'x' is not a number"),
    "missing column": (_ticks().drop_columns(["volume"]), None, "tick column set lacks column 'volume'"),
    "no rows": (_ticks().slice(0, 0), None, "no data rows"),
}


@pytest.mark.parametrize("table, row, reason", BAD_PARQUET.values(), ids=BAD_PARQUET.keys())
def test_a_bad_parquet_file_names_file_row_and_column(tmp_path, table, row, reason):
    path = tmp_path / "bad.parquet"
    pq.write_table(table, path)
    with pytest.raises(DataError) as caught:
        load_market_data(path)
    error = caught.value
    assert (error.row, error.line) == (row, None)
    assert reason in error.reason
    assert str(error).startswith(f"{path}: row {row}: " if row is not None else f"{path}: ")


def test_a_file_that_is_not_parquet_is_one_error(tmp_path):
    path = tmp_path / "ticks.parquet"
    path.write_bytes(b"datetime,last_price,volume\n")
    with pytest.raises(DataError, match="not a readable Parquet file"):
        load_market_data(path)
    with pytest.raises(DataError, match="cannot open"):
        load_market_data(tmp_path / "absent.parquet")


def test_parquet_and_csv_give_equal_columns(write_csv, tmp_path):
    csv_file = write_csv("""
        datetime,last_price,volume,bid_price_1,ask_price_1
        2024-01-02 09:00:00.250,100.5,1,100,101
        2024-01-02 09:00:01,101,3,100.5,101.5
    """)
    parquet_file = tmp_path / "t.parquet"
    pq.write_table(pacsv.read_csv(csv_file), parquet_file)
    a, b = load_market_data(csv_file).ticks, load_market_data(parquet_file).ticks
    for name in ("times", "last_price", "volume", "bid_price_1", "ask_price_1"):
        assert np.array_equal(getattr(a, name), getattr(b, name)), name
