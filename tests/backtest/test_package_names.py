"""The package's names are there when asked for, and a process that needs one stage imports no other.

A sweep's trial process (started for each Dask worker) imports the engine and the results only:
the readers, the report pages and the sweep's Python interface cost it a third of a second at
every start. Each case runs in an interpreter of its own, since what is imported is the point.
"""

import json
import subprocess
import sys

import pytest

HEAVY = ("pandas", "pyarrow", "plotly", "matplotlib", "PIL", "wq_backtest.output.figure", "wq_backtest.data.loader")


def _modules_after(code):
    script = f"import json, sys\n{code}\nprint(json.dumps(sorted(sys.modules)))"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return set(json.loads(done.stdout.splitlines()[-1]))


def test_a_trial_process_imports_the_engine_and_the_results_only():
    loaded = _modules_after("import wq_backtest.sweep.trial_process, wq_backtest.sweep.trial")
    assert {"wq_backtest.results.record", "wq_backtest.run.engine"} <= loaded
    assert not loaded & set(HEAVY)


@pytest.mark.parametrize(
    "code",
    [
        "from wq_backtest import *\nnames = sorted(n for n in dir() if not n.startswith('_') and n not in ('json', 'sys'))",
        "import wq_backtest\nnames = sorted(n for n in wq_backtest.__all__ if getattr(wq_backtest, n) is not None)",
    ],
    ids=["star", "attributes"],
)
def test_every_public_name_is_there_and_brings_the_figure(code):
    script = f"{code}\nimport sys\nprint(json.dumps([names, 'wq_backtest.output.figure' in sys.modules]))"
    done = subprocess.run([sys.executable, "-c", f"import json\n{script}"], capture_output=True, text=True, timeout=120)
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
