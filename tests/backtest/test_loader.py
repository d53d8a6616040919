"""Reading tick and bar files: what is accepted, and that every fault names file, line and cause."""

import gzip
from datetime import datetime

import pytest
from wq_backtest import DataError, load_market_data

GOOD_TICKS = """
    datetime,last_price,volume,bid_price_1,ask_price_1
    2024-01-02 09:00:00.500,100.0,1,99.5,100.0
    2024-01-02T09:00:01,100.5,3,100.0,100.5
    2024-01-02 09:00:01,101,4,100.5,101
"""


def test_a_tick_file_is_read_column_by_column(write_csv):
    data = load_market_data(write_csv(GOOD_TICKS))
    assert data.kind == "tick"
    ticks = data.ticks
    assert ticks.times.astype(datetime).tolist() == [
        datetime(2024, 1, 2, 9, 0, 0, 500000),
        datetime(2024, 1, 2, 9, 0, 1),
        datetime(2024, 1, 2, 9, 0, 1),
    ]
    assert ticks.last_price.tolist() == [100.0, 100.5, 101.0]
    assert ticks.volume.tolist() == [1.0, 3.0, 4.0]
    assert ticks.bid_price_1.tolist() == [99.5, 100.0, 100.5]
    assert ticks.ask_price_1.tolist() == [100.0, 100.5, 101.0]


def test_columns_may_be_reordered_and_extra_ones_are_reported(tmp_path):
    path = tmp_path / "ticks.csv.gz"
    with gzip.open(path, "wt", encoding="utf-8") as f:
        f.write("Volume,open_interest,DateTime,last_price\n5,7,2024-01-02 09:00:00,3.5\n")
    data = load_market_data(path)
    assert (data.ticks.last_price.tolist(), data.ticks.volume.tolist()) == ([3.5], [5.0])
    assert data.ticks.bid_price_1 is None
    assert data.ignored_columns == ("open_interest",)


BAD_FILES = {
    "bad number": (
        "datetime,last_price,volume\n2024-01-02 09:00:00,1,1\n2024-01-02 09:00:01,abc,2\n",
        3,
        "column 'last_price': 'abc' is not a number",
    ),
    "bad datetime": (
        "datetime,last_price,volume\n2024-01-02 09:00:00,1,1\n2024-13-02 09:00:01,1,2\n",
        3,
        "column 'datetime': '2024-13-02 09:00:01' is not a date and time",
    ),
    "missing column": ("datetime,last_price\n2024-01-02 09:00:00,1\n", 1, "tick header lacks column 'volume'"),
    "missing bar column": (
        "datetime,open,high,close,volume\n2024-01-02 09:00:00,1,1,1,1\n",
        1,
        "bar header lacks column 'low'",
    ),
    "unsorted rows": (
        "datetime,last_price,volume\n2024-01-02 09:00:02,1,1\n2024-01-02 09:00:03,1,2\n2024-01-02 09:00:01,1,3\n",
        4,
        "is earlier than the previous row's",
    ),
    "unsorted bars": (
        "datetime,open,high,low,close,volume\n2024-01-02 09:01:00,1,1,1,1,1\n2024-01-02 09:01:00,1,1,1,1,1\n",
        3,
        "is not later than the previous bar's",
    ),
    "short row": ("datetime,last_price,volume\n2024-01-02 09:00:00,1\n", 2, "expected 3 fields"),
    "negative volume": ("datetime,last_price,volume\n2024-01-02 09:00:00,1,-4\n", 2, "must not be negative"),
    "zero price": ("datetime,last_price,volume\n2024-01-02 09:00:00,0,4\n", 2, "must be greater than 0"),
    "infinite price": ("datetime,last_price,volume\n2024-01-02 09:00:00,inf,4\n", 2, "not a finite number"),
    "high below close": (
        "datetime,open,high,low,close,volume\n2024-01-02 09:00:00,10,11,9,12,1\n",
        2,
        "column 'high': '11' is below",
    ),
    "bar off the minute": (
        "datetime,open,high,low,close,volume\n2024-01-02 09:00:30,10,11,9,10,1\n",
        2,
        "not on a whole minute",
    ),
    "time zone": ("datetime,last_price,volume\n2024-01-02 09:00:00+08:00,1,1\n", 2, "has a time zone"),
    "blank line inside": (
        "datetime,last_price,volume\n2024-01-02 09:00:00,1,1\n\n2024-01-02 09:00:01,1,1\n",
        3,
        "blank line inside the data",
    ),
    "unknown header": ("time,price\n2024-01-02 09:00:00,1\n", 1, "is neither a tick header"),
    "twice the same column": ("datetime,last_price,volume,volume\n", 1, "appears twice"),
    "header only": ("datetime,last_price,volume\n", None, "no data rows"),
    "empty file": ("", None, "empty file"),
}


def _crlf(text):
    return text.replace("\n", "\r\n")


def _quoted(text):
    # Quotes around the first field of each line: such files take the row-by-row reader.
    lines = text.split("\n")
    return "\n".join(f'"{a}"{sep}{b}' if a else line for line in lines for a, sep, b in [line.partition(",")])


# The same faults in the three forms the reader takes different paths for.
FORMS = {"plain": lambda t: t, "crlf": _crlf, "quoted": _quoted}


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("text, line, reason", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_a_bad_file_names_file_line_and_reason(tmp_path, text, line, reason, form):
    text = form(text)
    path = tmp_path / "market.csv"
    path.write_text(text, encoding="utf-8", newline="")
    with pytest.raises(DataError) as caught:
        load_market_data(path)
    error = caught.value
    assert error.line == line
    assert reason in error.reason
    where = f"{path}: line {line}: " if line is not None else f"{path}: "
    assert str(error).startswith(where)


@pytest.mark.parametrize("text, line, reason", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_text_given_in_place_of_the_file_gets_the_same_errors(tmp_path, text, line, reason):
    # The reader is handed the text with no way to read it again: the careful pass that finds the
    # fault must still see it, and the messages name the path it stands for.
    from wq_backtest.data.csv_loader import read_csv_file

    path = tmp_path / "never-written.csv"
    with pytest.raises(DataError) as caught:
        read_csv_file(path, raw=text.encode("utf-8"))
    assert (caught.value.line, caught.value.path) == (line, str(path))
    assert reason in caught.value.reason


def test_trailing_blank_lines_are_no_data(write_csv):
    data = load_market_data(write_csv("datetime,last_price,volume\n2024-01-02 09:00:00,1,1\n\n\n"))
    assert len(data.ticks) == 1


@pytest.mark.parametrize(
    "content, reason",
    [(None, "cannot open"), (b"\x1f\x8b\x08junk", "cannot read"), (b"\xff\xfe\x00bad", "not a UTF-8 text file")],
)
def test_unreadable_files_are_data_errors(tmp_path, content, reason):
    path = tmp_path / ("x.csv.gz" if content and content.startswith(b"\x1f") else "x.csv")
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(DataError, match=reason):
        load_market_data(path)


MIXED_TICKS = """datetime,last_price,volume,bid_price_1,ask_price_1
2024-02-28 23:59,1e2,+3,.5,100.5
2024-02-29T00:00:00,100.25,1_000,99.0,101
 2024-02-29 00:00:00.500 ,100.5,1000.0,99,101
2024-02-29 00:00:00.500001,100,1001,0,0
2024-03-01 00:00:01.250,  99.5 ,1002,99,100
"""


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_every_reader_gives_the_same_columns_for_every_accepted_form(tmp_path, form):
    reference = tmp_path / "reference.csv"
    reference.write_text(_quoted(MIXED_TICKS), encoding="utf-8")  # quotes: the row-by-row reader
    path = tmp_path / "form.csv"
    path.write_text(form(MIXED_TICKS), encoding="utf-8", newline="")
    expected, got = load_market_data(reference).ticks, load_market_data(path).ticks
    assert got.times.astype(datetime).tolist() == [
        datetime(2024, 2, 28, 23, 59),
        datetime(2024, 2, 29),
        datetime(2024, 2, 29, 0, 0, 0, 500000),
        datetime(2024, 2, 29, 0, 0, 0, 500001),
        datetime(2024, 3, 1, 0, 0, 1, 250000),
    ]
    for name in ("times", "last_price", "volume", "bid_price_1", "ask_price_1"):
        assert getattr(got, name).tolist() == getattr(expected, name).tolist(), name
    assert got.volume.tolist() == [3.0, 1000.0, 1000.0, 1001.0, 1002.0]


_H = b"datetime,last_price,volume\n"
_ROW = b"2024-01-02 09:00:0%d,1,1\n"
TWO_FAULTS = {
    "bad number, then a blank line": (
        _H + _ROW % 1 + b"2024-01-02 09:00:02,x,1\n" + _ROW % 3 + b"\n" + _ROW % 4,
        3,
        "'x' is not a number",
    ),
    "blank line, then a short row": (_H + _ROW % 1 + b"\n" + _ROW % 2 + b"2024-01-02 09:00:03,1\n", 3, "blank line"),
    "short row, then a blank line": (_H + _ROW % 1 + b"2024-01-02 09:00:03,1\n\n" + _ROW % 4, 3, "found 2"),
    "bad number, then a NUL byte": (
        _H + _ROW % 1 + b"2024-01-02 09:00:02,0,1\n" + b"2024-01-02 09:00:03,1\x00,1\n",
        3,
        "must be greater than 0",
    ),
    "invalid UTF-8, then a bad number": (
        _H + b"2024-01-02 09:00:01,1\xff,1\n" + b"2024-01-02 09:00:02,-1,1\n",
        2,
        "not a UTF-8 text file",
    ),
    "out of order after trailing spaces": (_H + b"2024-01-02 09:00:05 ,1,1\n" + _ROW % 4, 3, "is earlier than"),
}


@pytest.mark.parametrize("raw, line, reason", TWO_FAULTS.values(), ids=TWO_FAULTS.keys())
def test_of_two_faults_the_first_in_the_file_is_reported(tmp_path, raw, line, reason):
    path = tmp_path / "two.csv"
    path.write_bytes(raw)
    with pytest.raises(DataError) as caught:
        load_market_data(path)
    assert (caught.value.line, reason in caught.value.reason) == (line, True), str(caught.value)
