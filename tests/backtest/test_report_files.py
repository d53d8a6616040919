"""report.html and equity.png as files: written by the command (or skipped on request), self-contained,
naming the run; and the thinning that keeps long series drawable."""

import json
from html.parser import HTMLParser

import numpy as np
import pytest
from hand_made import SCRIPT
from wq_backtest.cli import main
from wq_backtest.output.downsample import envelope_indices, histogram_bins, session_gaps

SCRIPTED = "scripted_strategy:ScriptedStrategy"

# Two trading days of ticks with quotes; the script buys on the first day and sells on the second.
TWO_DAYS = """
    datetime,last_price,volume,bid_price_1,ask_price_1
    2024-01-02 09:00:00,100.0,1,99.0,100.0
    2024-01-02 09:00:01,101.0,2,100.0,101.0
    2024-01-02 09:00:02,101.5,3,101.0,102.0
    2024-01-02 09:00:03,101.0,4,100.0,101.0
    2024-01-02 09:00:04,102.0,5,101.0,102.0
    2024-01-02 09:00:05,102.5,6,102.0,103.0
    2024-01-03 09:00:00,104.0,1,104.0,105.0
    2024-01-03 09:00:01,103.0,2,103.0,104.0
    2024-01-03 09:00:02,103.0,3,103.0,104.0
    2024-01-03 09:00:03,101.0,4,101.0,102.0
"""


class _References(HTMLParser):
    """Collects what a page would fetch: src and href attributes, and url()/@import in its CSS."""

    def __init__(self):
        super().__init__()
        self.found = []
        self._in_style = False

    def handle_starttag(self, tag, attrs):
        self._in_style = tag == "style"
        self.found += [value for name, value in attrs if name in ("src", "href", "srcset", "data") and value]

    def handle_endtag(self, tag):
        self._in_style = False

    def handle_data(self, data):
        if self._in_style:
            self.found += [part for part in ("url(", "@import") if part in data]


def external_references(page: str) -> list:
    parser = _References()
    parser.feed(page)
    return parser.found


def _run(write_csv, tmp_path, *extra, data=TWO_DAYS, script=SCRIPT[:2]):
    """Runs the command on data with the scripted strategy; returns (exit status, output folder)."""
    setting = tmp_path / "setting.json"
    setting.write_text(json.dumps({"script": script}), encoding="utf-8")
    out = tmp_path / "out"
    code = main(
        [
            "--data",
            str(write_csv(data)),
            "--strategy",
            SCRIPTED,
            "--setting",
            str(setting),
            "--history-days",
            "0",
            "--out",
            str(out),
            "--no-progress",
            *extra,
        ]
    )
    return code, out


def test_the_command_writes_a_self_contained_report_and_a_chart_and_says_where(write_csv, tmp_path, capsys):
    import matplotlib.image

    code, out = _run(write_csv, tmp_path, "--fill", "last")
    printed = capsys.readouterr().out
    assert code == 0
    assert f"report:      {out / 'report.html'}\n" in printed
    assert f"chart:       {out / 'equity.png'}\n" in printed
    page = (out / "report.html").read_text(encoding="utf-8")
    # The one file the page loads is the charting library the run put beside it.
    assert external_references(page) == ["plotly.min.js"] and (out / "plotly.min.js").stat().st_size > 1_000_000
    assert "<title>scripted_strategy:ScriptedStrategy on SIM.LOCAL, 2024-01-02 09:00:00.000 .. " in page
    assert "last fills</title>" in page
    trades = page[page.index('<table id="trades"') :]
    assert trades[: trades.index("</table>")].count("<tr") == 1 + 2  # the heading and both fills
    picture = matplotlib.image.imread(out / "equity.png")
    assert picture.shape[:2] == (1100, 1300)
    assert picture[..., :3].std() > 0.05  # something is drawn, not a blank canvas


def test_no_report_skips_the_page_and_its_line(write_csv, tmp_path, capsys):
    code, out = _run(write_csv, tmp_path, "--no-report", "--no-chart")
    printed = capsys.readouterr().out
    assert code == 0
    assert not (out / "report.html").exists() and "report:" not in printed
    assert (out / "trades.csv").exists()


@pytest.mark.parametrize(
    "data, script",
    [
        pytest.param(TWO_DAYS, [], id="ticks, no order"),
        pytest.param(
            """
        datetime,open,high,low,close,volume
        2024-01-02 09:00:00,100,101,99,100.5,10
        2024-01-02 09:01:00,100.5,102,100,101.5,12
        2024-01-03 09:00:00,101,103,100,102,9
        2024-01-03 09:01:00,102,102,98,99,15
    """,
            SCRIPT[:2],
            id="minute bars",
        ),
    ],
)
def test_a_report_is_written_for_runs_without_fills_and_on_bar_data(write_csv, tmp_path, capsys, data, script):
    code, out = _run(write_csv, tmp_path, data=data, script=script)
    capsys.readouterr()
    assert code == 0
    page = (out / "report.html").read_text(encoding="utf-8")
    assert external_references(page) == ["plotly.min.js"]
    assert 'id="report-data"' in page and 'id="report-columns"' in page and "Plotly.newPlot('daily'" in page
    assert (out / "equity.png").stat().st_size > 10_000


@pytest.mark.parametrize("include, expected", [(True, []), ("cdn", ["https://cdn.plot.ly/"])], ids=["inline", "cdn"])
def test_a_stock_plotly_page_with_the_library_inline_references_nothing(include, expected):
    # The report embeds the same bundle; the CDN variant shows that the check sees a reference.
    import plotly.graph_objects as go

    page = go.Figure(go.Scatter(x=[1, 2], y=[3, 4])).to_html(include_plotlyjs=include, full_html=True)
    found = external_references(page)
    assert [ref for ref in found if not any(ref.startswith(e) for e in expected)] == []
    assert len(found) == len(expected)


def _ticks(n, seconds=0.5, start="2024-01-02T09:00"):
    return np.datetime64(start, "us") + (np.arange(n) * seconds * 1e6).astype("m8[us]")


def test_thinning_keeps_every_bucket_extreme_and_the_ends():
    rng = np.random.default_rng(7)
    times = _ticks(50_000)  # about seven hours at two ticks a second
    values = np.cumsum(rng.normal(size=len(times)))
    values[12_345] = values.max() + 50  # a one-tick spike
    keep = envelope_indices(times, values, max_points=2_000)
    assert len(keep) <= 2_000
    assert np.all(np.diff(keep) > 0)
    assert {0, len(times) - 1, 12_345, int(np.argmin(values))} <= set(keep.tolist())
    # Every bucket's low and high survive: the thinned line spans the same range in each bucket.
    width = np.diff(times[keep]).max()
    assert width < np.timedelta64(30, "m")
    minutes = times.astype("M8[m]").astype(np.int64)
    bucket_width = next(w for w in (1, 2, 3, 5, 10, 15, 30) if len(np.unique(minutes // w)) * 2 + 2 <= 2_000)
    bucket = minutes // bucket_width
    for b in np.unique(bucket)[::37]:
        inside = bucket == b
        kept = keep[inside[keep]]
        assert values[kept].min() == values[inside].min() and values[kept].max() == values[inside].max()


def test_short_series_are_not_thinned():
    times = _ticks(500)
    assert envelope_indices(times, np.arange(500.0), max_points=500).tolist() == list(range(500))


def test_session_gaps_are_the_pauses_of_ten_minutes_or_more():
    times = np.array(
        [
            "2024-01-02T10:14:59",
            "2024-01-02T10:15:00",
            "2024-01-02T10:24:00",  # 9 min: kept
            "2024-01-02T10:34:00",  # 10 min: a gap
            "2024-01-02T15:00:00",
            "2024-01-03T09:00:00",
        ],
        dtype="M8[us]",
    )  # a night
    gaps = session_gaps(times)
    assert [(str(start), length) for start, length in gaps] == [
        ("2024-01-02T10:24:00.001", 10 * 60_000 - 2),
        ("2024-01-02T10:34:00.001", (4 * 60 + 26) * 60_000 - 2),
        ("2024-01-02T15:00:00.001", 18 * 3_600_000 - 2),
    ]


@pytest.mark.parametrize("days, bins", [(0, 5), (3, 5), (25, 10), (80, 18), (400, 40), (5000, 40)])
def test_histograms_get_about_twice_the_square_root_of_the_days_in_bins(days, bins):
    assert histogram_bins(days) == bins
