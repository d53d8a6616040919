"""From a fresh interpreter, as in a notebook: a sample vendor file through the adapter, a backtest and a
small sweep give DataFrames and the figure, with the figures the command line gives for the same file."""

import json
import subprocess
import sys
from pathlib import Path

from waiting import seconds
from wq_backtest.cli import main

HERE = Path(__file__).resolve().parent
SAMPLES = HERE.parents[1] / "samples"
ADAPTER = [
    "--sep",
    ";",
    "--columns",
    "date=Date,time=Time,last_price=Last,volume=Size,bid_price_1=Bid,ask_price_1=Ask",
    "--time-format",
    "%Y.%m.%d %H:%M:%S.%f",
    "--volume",
    "per-trade",
]


def test_a_notebook_session_gets_frames_and_the_figure(tmp_path, capsys):
    done = subprocess.run(
        [sys.executable, str(HERE / "notebook_session.py"), str(SAMPLES)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=seconds(600),
    )
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["types"] == {
        "stats": "Series",
        "fills_df": "DataFrame",
        "round_trips_df": "DataFrame",
        "daily_df": "DataFrame",
        "equity_df": "DataFrame",
        "sweep": "DataFrame",
    }
    assert got["rows"]["fills_df"] == got["fills"] > 0
    assert got["rows"]["round_trips_df"] > 0 and got["rows"]["sweep"] == 6
    assert got["html_has_chart"] and got["figure"]
    assert {"last price", "balance", "drawdown"} <= set(got["figure_traces"])
    assert "\n" not in got["repr"] and len(got["repr"]) < 400
    sharpes = [s for s in got["sweep_sharpes"] if s is not None]
    assert got["sweep_first_sharpe"] == max(sharpes)  # best first
    assert set(got["sweep_best"]) == {"WQ1", "WQ2"}

    # The command line on the same file with the same options gives the same run.
    out = tmp_path / "cli"
    code = main(
        [
            "--data",
            str(SAMPLES / "ticks_semicolon.csv"),
            *ADAPTER,
            "--set",
            "WQ1=3",
            "--set",
            "WQ2=8",
            "--rate",
            "0.0002",
            "--out",
            str(out),
            "--no-chart",
            "--no-report",
            "--no-progress",
        ]
    )
    capsys.readouterr()
    assert code == 0
    summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
    assert summary["total_net_pnl"] == got["total_net_pnl"]
    assert len((out / "round_trips.csv").read_text(encoding="utf-8").splitlines()) - 1 == got["rows"]["round_trips_df"]
