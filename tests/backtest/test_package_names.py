"""The package's names are there when asked for, and a process that needs one stage imports no other.

A sweep's trial process (started for each Dask worker) imports the engine and the results only:
the readers, the report pages and the sweep's Python interface cost it a third of a second at
every start. Each case runs in an interpreter of its own, since what is imported is the point.
"""

import importlib.util
import json
import subprocess
import sys

import pytest
from waiting import seconds

HEAVY = (
    "pandas",
    "pyarrow",
    "plotly",
    "matplotlib",
    "PIL",
    "wq_backtest.output.pages.figure",
    "wq_backtest.data.loader",
)


def _modules_after(code):
    script = f"import json, sys\n{code}\nprint(json.dumps(sorted(sys.modules)))"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=seconds(120))
    assert done.returncode == 0, done.stderr
    return set(json.loads(done.stdout.splitlines()[-1]))


@pytest.mark.parametrize(
    ("code", "needed", "left_out"),
    [
        (
            "import wq_backtest.sweep.trial_process, wq_backtest.sweep.trial",
            {"wq_backtest.results.record", "wq_backtest.run.engine"},
            HEAVY,
        ),
        # A Dask worker imports this to unpickle the sweep's plugin, whose setup starts the trial
        # processes: the trials' own modules would only hold that back.
        pytest.param(
            "import wq_backtest.sweep.dask_worker",
            {"distributed"},
            # ours only: what Dask itself imports is Dask's business
            ("wq_backtest.sweep.trial", "wq_backtest.results.record", "wq_backtest.run.engine", *HEAVY[-2:]),
            marks=pytest.mark.skipif(importlib.util.find_spec("distributed") is None, reason="needs distributed"),
        ),
    ],
    ids=["trial process", "dask worker plugin"],
)
def test_a_process_that_needs_one_stage_imports_no_other(code, needed, left_out):
    loaded = _modules_after(code)
    assert needed <= loaded
    assert not loaded & set(left_out)


@pytest.mark.parametrize(
    "code",
    [
        "from wq_backtest import *\nnames = sorted(n for n in dir() if not n.startswith('_') and n not in ('json', 'sys'))",
        "import wq_backtest\nnames = sorted(n for n in wq_backtest.__all__ if getattr(wq_backtest, n) is not None)",
    ],
    ids=["star", "attributes"],
)
def test_every_public_name_is_there_and_brings_the_figure(code):
    plots = "callable(getattr(sys.modules['wq_backtest'].BacktestResult, 'plot', None))"
    script = f"{code}\nimport sys\nprint(json.dumps([names, {plots}]))"
    done = subprocess.run(
        [sys.executable, "-c", f"import json\n{script}"], capture_output=True, text=True, timeout=seconds(120)
    )
    assert done.returncode == 0, done.stderr
    names, figure = json.loads(done.stdout.splitlines()[-1])
    import wq_backtest

    assert names == sorted(wq_backtest.__all__)
    assert figure  # BacktestResult.plot() works for whoever took a name from the package


def test_an_unknown_name_is_an_attribute_error():
    import wq_backtest

    with pytest.raises(AttributeError, match="no attribute 'nothing_here'"):
        wq_backtest.nothing_here  # noqa: B018
    assert not hasattr(wq_backtest, "run_backtests")
