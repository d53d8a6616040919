"""Fixtures for the stand-in host's own tests."""

import pytest
from host_test_helpers import RecordingEngine


@pytest.fixture
def engine():
    return RecordingEngine()
