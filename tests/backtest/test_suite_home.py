"""The suite's own set-up keeps what the programs under test write out of the user's home folder.

A small suite runs under this suite's conftest in a fresh pytest, with HOME an empty folder and
none of the variables that choose the programs' folders set, as in a user's shell: a cached run
through the command line (its column copy and its chart), the long default data set made at first
use, matplotlib's font list. Afterwards the home folder must still be empty, and the copies must
be under that pytest's base temp.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
# What a user's shell may lack or set otherwise: the folders the programs choose by.
UNSET = (
    "WQ_BACKTEST_CACHE_DIR",
    "MPLCONFIGDIR",
    "DASK_TEMPORARY_DIRECTORY",
    "PIP_CACHE_DIR",
    "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME",
)

INNER = """
import subprocess
import sys

import numpy as np


def test_a_cached_run_and_the_long_default_data(tmp_path):
    t = np.datetime64("2024-01-02T09:00:00", "ms") + np.arange(30000) * np.timedelta64(500, "ms")
    times = np.char.replace(np.datetime_as_string(t, unit="ms"), "T", " ")
    rows = "\\n".join(f"{a},{100 + i % 9}.0,{i},{99 + i % 9}.5,{100 + i % 9}.5" for i, a in enumerate(times))
    data = tmp_path / "ticks.csv"
    data.write_text("datetime,last_price,volume,bid_price_1,ask_price_1\\n" + rows + "\\n", encoding="utf-8")
    command = [sys.executable, "-m", "wq_backtest.cli", "--data", str(data), "--history-days", "0"]
    for n in range(2):  # the second run maps the first one's copy
        done = subprocess.run(
            [*command, "--out", str(tmp_path / f"out{n}"), "--no-progress"], capture_output=True, text=True, timeout=300
        )
        assert done.returncode == 0, done.stderr

    from wq_backtest.data.long_default import default_long_file

    assert default_long_file().is_file()
    import matplotlib.font_manager  # noqa: F401 (builds the font list on a first import)
"""


def test_the_suite_writes_nothing_into_the_home_folder(tmp_path):
    home, inner, base = tmp_path / "home", tmp_path / "inner", tmp_path / "base"
    home.mkdir()
    inner.mkdir()
    (inner / "test_inner.py").write_text(textwrap.dedent(INNER), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k not in UNSET and not k.startswith(("PYTEST_", "XDG_DATA"))}
    env.update(HOME=str(home), PYTHONPATH=os.pathsep.join([str(TESTS), *sys.path]), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider", "-p", "no:xdist", "-q"]
        + ["--basetemp", str(base), "test_inner.py"],
        cwd=inner,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(home.rglob("*")) == []
    assert sorted(p.name for p in inner.iterdir()) == ["test_inner.py"]
    assert len(list(base.rglob("meta.json"))) == 1  # the run's column copy
    assert list(base.rglob("regimes-*.parquet")) and list(base.rglob("fontlist-*.json"))
