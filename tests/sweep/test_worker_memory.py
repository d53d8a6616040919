"""A worker process keeps the memory one trial frees for the next, instead of faulting it in again."""

import ctypes
import os
import subprocess
import sys

import pytest
from waiting import seconds

# In a fresh interpreter: allocates and frees a trial's worth of arrays (about 10 MB, 2,400 pages)
# eleven times and prints the page faults of the last ten, per trial.
_TRIALS = """
import os, resource, sys
import numpy as np
if sys.argv[1] == "worker":
    from wq_backtest.sweep.lifetime import become_worker
    become_worker(os.getppid())

def trial():
    arrays = [np.ones(n) for n in (400_000, 130_000, 650_000, 50_000)]
    return sum(float(a[-1]) for a in arrays)

trial()
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(10):
    trial()
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 10)
"""


def _glibc_allocates():
    """Whether this process's malloc is glibc's (not another libc's, nor a sanitizer's preloaded one)."""
    try:
        if not sys.platform.startswith("linux") or not os.confstr("CS_GNU_LIBC_VERSION"):
            return False
    except (OSError, ValueError):  # a libc that does not know the name is not glibc
        return False
    return not hasattr(ctypes.CDLL(None), "__asan_init")


@pytest.mark.skipif(not _glibc_allocates(), reason="the setting is glibc's allocator's")
def test_a_worker_reuses_the_pages_a_trial_freed():
    out = subprocess.run(
        [sys.executable, "-c", _TRIALS, "worker"], capture_output=True, text=True, timeout=seconds(60), check=True
    ).stdout
    pages = 1_230_000 * 8 // 4096
    assert float(out) < 0.02 * pages, f"{out.strip()} page faults a trial"
