"""Pages written one after the other in one process (a sweep's worker writing its best trials) reuse
the packed ticks of the page before only when the ticks are the same: each page is byte for byte the
page a process writing it alone makes."""

import pytest
from wq_backtest import BacktestConfig, load_market_data, run_backtest
from wq_backtest.output.pages import report as html_report
from wq_backtest.output.pages.report import write_report

SCRIPTED = "scripted_strategy:ScriptedStrategy"

TICKS = """
    datetime,last_price,volume,bid_price_1,ask_price_1
    2024-01-02 09:00:00,100.0,1,99.0,100.0
    2024-01-02 09:00:01,101.0,2,100.0,101.0
    2024-01-02 09:00:02,{middle},3,101.0,102.0
    2024-01-02 09:00:03,101.0,4,100.0,101.0
    2024-01-03 09:00:00,104.0,1,104.0,105.0
    2024-01-03 09:00:01,103.0,2,103.0,104.0
"""


@pytest.fixture
def results(write_csv):
    """Runs on two files alike but for one last price, and another run (other trades) on the first."""
    from wq_backtest.run.strategy_loader import load_strategy_class

    strategy = load_strategy_class(SCRIPTED)
    config = BacktestConfig(history_days=0)
    data = {
        name: load_market_data(write_csv(TICKS.format(middle=m), f"{name}.csv"))
        for name, m in (("a", 101.5), ("b", 102.5))
    }
    return {
        "a": run_backtest(strategy, {"script": [[1, "buy", 9e9, 1]]}, data["a"], config),
        "b": run_backtest(strategy, {"script": [[1, "buy", 9e9, 1]]}, data["b"], config),
        "a, other trades": run_backtest(strategy, {"script": [[2, "buy", 9e9, 1]]}, data["a"], config),
    }


def _alone(result, path):
    html_report._last_ticks.clear()
    return write_report(result, path, strategy="s", data="d").read_bytes()


def test_a_page_after_another_is_the_page_written_alone(results, tmp_path):
    alone = {name: _alone(result, tmp_path / f"alone-{i}.html") for i, (name, result) in enumerate(results.items())}
    assert alone["a"] != alone["b"]
    html_report._last_ticks.clear()
    for order in (["a", "b", "a, other trades", "b"], ["a", "a, other trades", "a", "b"]):
        for i, name in enumerate(order):
            page = write_report(results[name], tmp_path / f"{i}-{name}.html", strategy="s", data="d").read_bytes()
            assert page == alone[name], f"{name} after {order[:i]}"
