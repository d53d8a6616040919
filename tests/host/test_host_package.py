"""What a strategy module sees when it imports the host (fresh interpreters)."""

import os
import subprocess
import sys
from pathlib import Path

from waiting import seconds

HOST_DIR = Path(__file__).resolve().parents[2] / "host"


def run_python(code: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(HOST_DIR))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=seconds(60))


def test_top_level_import_pulls_in_nothing_heavy():
    result = run_python(
        "import sys, orvan_ctastrategy\n"
        "heavy = [m for m in ('numpy', 'orvan_ctastrategy.qmr', 'matplotlib') if m in sys.modules]\n"
        "print(heavy)"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_submodule_exports_every_name_a_strategy_imports():
    names = "CtaTemplate, TickData, BarData, TradeData, OrderData, BarGenerator, ArrayManager, CROSS, RD, EMA, MACD, KDJ, BOLL"
    result = run_python(
        f"from orvan_ctastrategy.qmr import {names}\n"
        "from orvan_ctastrategy.qmr import Direction, Offset, Status, Interval, Exchange\n"
        "print(type(CtaTemplate) is type, Direction.LONG.value, Direction.SHORT.value,"
        " repr(Offset.NONE.value), Offset.OPEN.value, Offset.CLOSE.value, Interval.MINUTE.value)"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "多", "空", "''", "开", "平", "1m"]
