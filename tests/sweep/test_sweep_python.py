"""run_sweep from Python: the same trials as the command, as a DataFrame, with the best setting and the figure."""

import pandas as pd
import pytest
from sweep_helpers import read_results
from wq_backtest import SettingError, load_market_data, run_sweep


@pytest.fixture(scope="module")
def data(tick_file):
    return load_market_data(tick_file)


def test_the_frame_holds_the_rows_of_the_commands_results_csv(sweep, tick_file, data, tmp_path):
    out = tmp_path / "sweep"
    code, _, err = sweep(
        "--data",
        tick_file,
        "--vary",
        "WQ1=3:4",
        "--vary",
        "WQ2=6,9",
        "--set",
        "vol=2",
        "--workers",
        "1",
        "--out",
        out,
        "--no-progress",
    )
    assert code == 0, err
    rows = read_results(out / "results.csv")
    result = run_sweep("wq_minute_ib:WQibMinute", data, {"WQ1": range(3, 5), "WQ2": [6, 9]}, fixed={"vol": 2})
    frame = result.results
    assert isinstance(frame, pd.DataFrame) and len(frame) == 4
    assert list(frame.columns) == list(rows[0])
    for (_, got), want in zip(frame.iterrows(), rows):  # the same order: best first
        assert (got["WQ1"], got["WQ2"]) == (int(want["WQ1"]), int(want["WQ2"]))
        assert got["trades_sha256"] == want["trades_sha256"]
        assert got["sharpe_ratio"] == float(want["sharpe_ratio"])  # exact: the same run gives the same float
        assert got["total_net_pnl"] == float(want["total_net_pnl"])
    assert result.best_setting == {"vol": 2, "WQ1": int(rows[0]["WQ1"]), "WQ2": int(rows[0]["WQ2"])}
    assert frame["sharpe_ratio"].is_monotonic_decreasing


def test_workers_give_the_same_trials(data):
    vary = {"WQ1": [3, 4], "WQ2": [6, 9]}
    one = run_sweep("wq_minute_ib:WQibMinute", data, vary).results
    two = run_sweep("wq_minute_ib:WQibMinute", data, vary, workers=2).results
    columns = ["WQ1", "WQ2", "sharpe_ratio", "total_net_pnl", "trades_sha256"]
    assert one[columns].equals(two[columns])


def test_a_failing_setting_is_a_failed_row_and_the_others_run(data):
    from sweep_strategies import FailingOnWQ1Is4

    result = run_sweep(FailingOnWQ1Is4, data, {"WQ1": [3, 4]})
    assert result.failed == 1
    failed = result.results[result.results["status"] == "failed"]
    assert failed["WQ1"].tolist() == [4] and "divides by zero on purpose" in failed["error"].iloc[0]
    assert result.best_setting == {"WQ1": 3}
    assert "2 trials over WQ1, 1 failed" in repr(result)


def test_plot_and_notebook_view(data):
    import plotly.graph_objects as go

    result = run_sweep("wq_minute_ib:WQibMinute", data, {"WQ1": [3, 4], "WQ2": [6, 9]})
    fig = result.plot()
    assert isinstance(fig, go.Figure)
    heat = fig.data[0]
    assert list(heat.x) == ["3", "4"] and list(heat.y) == ["6", "9"]
    best = result.results.iloc[0]
    assert max(v for row in heat.z for v in row if v is not None) == pytest.approx(best["sharpe_ratio"])
    page = result._repr_html_()
    assert "<table" in page and "sharpe_ratio" in page


@pytest.mark.parametrize(
    "vary, fixed, words",
    [
        ({"WQ1": ["3-6"]}, None, "WQ1=3-6: WQibMinute parameter 'WQ1' takes an int, not '3-6'"),
        ({"WQ9": [1]}, None, "WQibMinute has no parameter 'WQ9'"),
        ({"WQ1": [3]}, {"WQ1": 4}, "also in the fixed setting"),
        ({"WQ1": [3]}, {"vol": "two"}, "parameter 'vol' takes an int, not 'two'"),
        ({}, None, "names no parameter"),
    ],
)
def test_refusals_before_anything_runs(data, vary, fixed, words):
    with pytest.raises(SettingError) as caught:
        run_sweep("wq_minute_ib:WQibMinute", data, vary, fixed=fixed)
    assert words in str(caught.value)


@pytest.fixture(scope="module")
def long_ticks(tmp_path_factory):
    """Sixteen trading days: enough for the deflated Sharpe ratio and PBO, with a holdout too."""
    from sweep_helpers import write_ticks

    return write_ticks(tmp_path_factory.mktemp("long") / "ticks16.csv", days=16, minutes=20)


def _text(value):
    """A frame cell as results.csv writes it (None and NaN as nothing, floats by repr)."""
    if value is None or (isinstance(value, float) and value != value):
        return ""
    if isinstance(value, float):
        return repr(value)
    if hasattr(value, "item"):  # a numpy scalar of the frame
        return _text(value.item())
    return str(value)


# (the command's options, run_sweep's keywords): the same sweep said both ways.
SAME_SWEEPS = {
    "tpe": (
        ["--vary", "WQ1=3:8", "--vary", "WQ2=6:12", "--search", "tpe", "--trials", "7", "--seed", "5", "--batch", "3"],
        dict(vary=["WQ1=3:8", "WQ2=6:12"], search="tpe", trials=7, seed=5, batch=3),
    ),
    "holdout": (
        ["--vary", "WQ1=3,5,7", "--vary", "WQ2=6,10", "--holdout", "0.3"],
        dict(vary={"WQ1": [3, 5, 7], "WQ2": [6, 10]}, holdout=0.3),
    ),
    "constraint": (
        ["--vary", "WQ1=3:6", "--vary", "WQ2=6,10", "--constraint", "round_trips>=6"],
        dict(vary={"WQ1": range(3, 7), "WQ2": [6, 10]}, constraints=["round_trips>=6"]),
    ),
    "several targets": (
        ["--vary", "WQ1=3:6", "--vary", "WQ2=6:9", "--search", "nsga2", "--trials", "8", "--seed", "2"]
        + ["--target", "total_net_pnl", "--target", "max_drawdown_pct", "--target", "total_commission"],
        dict(
            vary=["WQ1=3:6", "WQ2=6:9"],
            search="nsga2",
            trials=8,
            seed=2,
            target=["total_net_pnl", "max_drawdown_pct", "total_commission"],
        ),
    ),
}


@pytest.mark.parametrize("case", list(SAME_SWEEPS))
def test_run_sweep_chooses_and_judges_as_the_command(sweep, long_ticks, tmp_path, case):
    import json

    from sweep_helpers import RUN_COLUMNS

    options, keywords = SAME_SWEEPS[case]
    out = tmp_path / "sweep"
    code, _, err = sweep("--data", long_ticks, *options, "--workers", "2", "--out", out, "--no-progress")
    assert code == 0, err
    rows = read_results(out / "results.csv")
    result = run_sweep("wq_minute_ib:WQibMinute", load_market_data(long_ticks), workers=2, **keywords)
    frame = result.results
    assert list(frame.columns) == list(rows[0])
    got = [{c: _text(v) for c, v in zip(frame.columns, values) if c not in RUN_COLUMNS} for values in frame.values]
    assert got == [{c: v for c, v in row.items() if c not in RUN_COLUMNS} for row in rows]
    assert result.best_setting == json.loads((out / "best.json").read_text("utf-8"))
    figures = json.loads((out / "overfitting.json").read_text("utf-8"))
    assert result.overfitting.figures() == figures
    assert result.deflated_sharpe_ratio_pct == figures["deflated_sharpe_ratio_pct"] is not None
    assert result.pbo_pct == figures["pbo_pct"] is not None
    if case == "several targets":
        on_front = [{c: _text(v) for c, v in zip(frame.columns, values)} for values in result.front.values]
        assert [r["trial"] for r in on_front] == [r["trial"] for r in rows if r["pareto_front"] == "True"]
        assert on_front and len(on_front) < len(rows)
    else:
        assert result.front is None
    if case == "holdout":
        assert result.holdout_start is not None and all(r["holdout_sharpe_ratio"] for r in rows[:3])
    if case == "constraint":
        assert {r["feasible"] for r in rows} == {"True", "False"}  # the bound keeps some trials out


# (the command's options, run_sweep's keywords) of a sweep that cannot be run.
BAD_SWEEPS = [
    (["--trials", "4"], dict(trials=4)),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], dict(workers=2, scheduler="tcp://127.0.0.1:1")),
    (["--target", "no_such_figure"], dict(target="no_such_figure")),
    (["--target", "symbol"], dict(target="symbol")),
    (["--target", "sharpe_ratio", "--target", "sharpe_ratio"], dict(target=["sharpe_ratio", "sharpe_ratio"])),
    (
        ["--search", "cmaes", "--target", "sharpe_ratio", "--target", "total_net_pnl"],
        dict(search="cmaes", target=["sharpe_ratio", "total_net_pnl"]),
    ),
    (["--constraint", "sharpe_ratio=>1"], dict(constraints=["sharpe_ratio=>1"])),
    (["--search", "cmaes", "--vary", "WQ1=3,4"], dict(search="cmaes", vary=["WQ1=3,4"])),
    (["--vary", "WQ1=3:4", "--max-trials", "1"], dict(vary=["WQ1=3:4"], max_trials=1)),
    (["--vary", "WQ1=3~6"], dict(vary=["WQ1=3~6"])),
]


@pytest.mark.parametrize("options, keywords", BAD_SWEEPS)
def test_a_bad_sweep_is_refused_with_the_commands_line(sweep, tick_file, data, tmp_path, options, keywords):
    out = tmp_path / "sweep"
    code, printed, err = sweep("--data", tick_file, *options, "--out", out, "--no-progress")
    assert (code, printed) == (2, "")
    keywords = {"vary": ["WQ1=3:6", "WQ2=8,12,16"], **keywords}
    with pytest.raises(SettingError) as caught:
        run_sweep("wq_minute_ib:WQibMinute", data, **keywords)
    assert err == f"wq-backtest sweep: error: {caught.value}\n"
    assert not out.exists()  # refused before the output folder is made


def test_spawned_workers_run_on_the_data_as_it_was_read(tick_file, data, tmp_path):
    """Data read from Python in another layout, swept from a driver of two threads (as a notebook's
    kernel is), whose workers are therefore spawned, not forked: they trade the data the driver read,
    not the file read again in the default layout."""
    import threading

    from wq_backtest.data.adapter import format_from_options

    lines = tick_file.read_text("utf-8").splitlines()
    other = tmp_path / "semicolons.csv"
    other.write_text("\n".join(line.replace(",", ";") for line in lines) + "\n", "utf-8")
    read = load_market_data(other, data_format=format_from_options(sep=";"), use_cache=False)
    vary = {"WQ1": [3, 4], "WQ2": [6, 9]}
    columns = ["WQ1", "WQ2", "status", "sharpe_ratio", "trades_sha256"]
    forked = run_sweep("wq_minute_ib:WQibMinute", data, vary, workers=2).results[columns]
    held = threading.Event()
    other_thread = threading.Thread(target=held.wait)
    other_thread.start()
    try:
        spawned = run_sweep("wq_minute_ib:WQibMinute", read, vary, workers=2).results
    finally:
        held.set()
        other_thread.join()
    assert spawned[columns].equals(forked) and set(spawned["status"]) == {"ok"}


NOTEBOOK_CELL = """
import json, sys, threading
from wq_backtest import load_market_data, run_sweep
from wq_minute_ib import WQibMinute

threading.Thread(target=threading.Event().wait, daemon=True).start()  # a kernel's: no fork


class Mine(WQibMinute):
    pass


result = run_sweep(Mine, load_market_data(sys.argv[1]), {"WQ1": [3, 4], "WQ2": [6, 9]}, workers=2)
print(result.results[["WQ1", "WQ2", "status", "sharpe_ratio", "trades_sha256"]].to_json(orient="records"))
"""


def test_a_strategy_defined_at_the_prompt_of_a_threaded_driver_runs_its_trials_in_place(tick_file, data, tmp_path):
    """A class defined in __main__ with no file (a notebook's cell, code typed at a prompt), swept from a
    driver of several threads: spawned workers could not import it, so its trials run in the driver, and
    they trade as the same class imported from its module does."""
    import json
    import subprocess
    import sys

    from waiting import seconds

    child = subprocess.run(
        [sys.executable, "-", str(tick_file)],
        input=NOTEBOOK_CELL,
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=seconds(120),
    )
    assert child.returncode == 0, child.stderr
    assert "__main__:Mine is defined in __main__" in child.stderr and "its trials run here" in child.stderr
    columns = ["WQ1", "WQ2", "status", "sharpe_ratio", "trades_sha256"]
    imported = run_sweep("wq_minute_ib:WQibMinute", data, {"WQ1": [3, 4], "WQ2": [6, 9]}, workers=2).results
    assert json.loads(child.stdout) == json.loads(imported[columns].to_json(orient="records"))
    assert {row["status"] for row in json.loads(child.stdout)} == {"ok"}
