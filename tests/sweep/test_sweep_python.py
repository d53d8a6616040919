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
