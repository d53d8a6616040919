"""The table of figures (results/figures.py) is the one list: the Summary record must match it
field for field, importing the package fails when they part, and docs/figures.md is made from it."""

import dataclasses
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from wq_backtest.results import figures
from wq_backtest.results.figures import FIGURES, REGENERATE, check_record, reference
from wq_backtest.results.statistics import Summary

ROOT = Path(__file__).resolve().parents[2]


def _record(fields):
    return dataclasses.make_dataclass("Drifted", fields, frozen=True)


def _summary_fields():
    return [(f.name, f.type) for f in dataclasses.fields(Summary)]


def _without(name):
    return [f for f in _summary_fields() if f[0] != name]


def _retyped(name, kind):
    return [(n, kind if n == name else t) for n, t in _summary_fields()]


def _swapped(a, b):
    fields = _summary_fields()
    i, j = [n for n, _ in fields].index(a), [n for n, _ in fields].index(b)
    fields[i], fields[j] = fields[j], fields[i]
    return fields


@pytest.mark.parametrize(
    "fields, named",
    [
        (_without("loss_days"), "loss_days"),  # a figure the record lost
        ([*_summary_fields(), ("median_trade", float)], "median_trade"),  # one the table lacks
        (_retyped("end_position", int), "end_position"),  # another type
        (_swapped("profit_days", "loss_days"), "another order"),
    ],
    ids=["missing", "extra", "type", "order"],
)
def test_a_record_that_drifted_from_the_table_is_refused_by_name(fields, named):
    with pytest.raises(TypeError, match=named):
        check_record(_record(fields))
    check_record(Summary)  # the record itself keeps to the table


def test_only_numbers_have_a_direction():
    text = dataclasses.replace(figures.BY_NAME["fill_rule"], aim=figures.Aim.MAX)
    table = [text if f.name == "fill_rule" else f for f in FIGURES]
    with pytest.raises(TypeError, match="fill_rule"):
        check_record(Summary, table)


def test_importing_the_statistics_fails_when_the_table_loses_a_figure(tmp_path):
    script = textwrap.dedent(
        """
        import wq_backtest.results.figures as figures
        figures.FIGURES = tuple(f for f in figures.FIGURES if f.name != "loss_days")
        import wq_backtest.results.statistics
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1
    assert "TypeError: Summary's fields and the figures table differ in loss_days" in done.stderr


def test_the_reference_page_is_the_table():
    page = ROOT / "docs" / "figures.md"
    assert page.read_text(encoding="utf-8") == reference(), f"docs/figures.md is out of date: run {REGENERATE}"
    rows = [line for line in reference().splitlines() if line.startswith("| `")]
    assert [row.split("`")[1] for row in rows] == [f.name for f in FIGURES]
    assert "| `loss_days` | loss days | trading days | minimised |" in reference()


def test_the_printout_and_the_report_rows_follow_the_table():
    summary = Summary(**{f.name: _sample(f.kind) for f in FIGURES})
    assert [(name, label) for name, label, _ in summary.rows()] == [(f.name, f.label) for f in FIGURES]
    width = max(len(f.label) for f in FIGURES) + 2
    assert summary.lines()[FIGURES.index(figures.BY_NAME["loss_days"])] == "loss days".ljust(width) + "2"


def _sample(kind):
    return {str: "x", bool: True, int: 2}.get(kind, 2.0)
