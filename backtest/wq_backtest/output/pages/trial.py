"""A sweep's trial page: a run's report under the trial's heading, put in place whole or not at all.

A sweep's workers write the pages of the best trials so far into a scratch folder while the search
runs (sweep/trial_pages.py picks which); each page names the charting library by its path relative
to the page, the same name there as beside the sweep's report.html, where the page ends up.
"""

import os
from pathlib import Path
from typing import TYPE_CHECKING

from .library import LIBRARY

if TYPE_CHECKING:
    from ...results.record import BacktestResult


def page_title(strategy: str, varied: dict) -> str:
    """The heading a trial's page gives the strategy: its name and the varied setting."""
    return f"{strategy} ({', '.join(f'{k}={v}' for k, v in varied.items())})"


def write_trial_page(result: "BacktestResult", target: Path, title: str, label: str) -> bool:
    """Writes the page of ``result`` to ``target`` (under ``title``, the data named ``label``) by way
    of a scratch file beside it, so that ``target`` is either the whole page or absent; False when
    it could not be written (the sweep then makes the page itself)."""
    from .report import write_report  # with numpy and the packing, only once there is a page to write

    scratch = target.with_name(f".{os.getpid()}-{target.name}")
    try:
        write_report(result, scratch, strategy=title, data=label, library=target.parent / LIBRARY)
        os.replace(scratch, target)
    except Exception:  # noqa: BLE001 (the caller makes the page another way)
        try:
            scratch.unlink()
        except OSError:
            pass
        return False
    return True
