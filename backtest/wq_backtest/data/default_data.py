"""Where the embedded default tick data lives (made by sample_data.py), and how outputs name data."""

from pathlib import Path

from ..errors import display_path

DEFAULT_FILE = Path(__file__).with_name("default_ticks.csv.gz")


def data_label(path: Path | None) -> str:
    """How the outputs name the data of a run: the file as given, or the embedded set when none was."""
    return "embedded default data" if path is None else display_path(path)
