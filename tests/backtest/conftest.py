"""Fixtures for the backtester tests: small data files written on the spot."""

import textwrap

import pytest


@pytest.fixture
def write_csv(tmp_path):
    """write_csv(text, name="data.csv") -> path of a file holding the dedented text."""

    def write(text, name="data.csv"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")
        return path

    return write


@pytest.fixture(autouse=True)
def private_cache(tmp_path_factory, monkeypatch):
    """Every test (and every process it starts) keeps column caches in a folder of its own."""
    folder = tmp_path_factory.mktemp("column-cache")
    monkeypatch.setenv("WQ_BACKTEST_CACHE_DIR", str(folder))
    return folder
