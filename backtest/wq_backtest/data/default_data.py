"""Where the embedded default tick data lives (made by sample_data.py)."""

from pathlib import Path

DEFAULT_FILE = Path(__file__).with_name("default_ticks.csv.gz")
