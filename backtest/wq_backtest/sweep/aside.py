"""A file drawn in a forked copy of this process while this one writes the others.

Drawing heatmap.png takes the driver most of a second after the last trial;
report.html and the trial pages take about as long again, and neither needs
the other. A child forked from the driver has everything in memory already
(the trials, the charting libraries imported while the trials ran), draws the
file and exits without running anything of the parent's at exit. Only a
driver of one thread forks (a child forked while another thread holds a lock
could wait on it for ever); otherwise, or where processes cannot fork, the
file is drawn in place. A child that fails leaves the drawing to the parent,
which then raises whatever the drawing raises, as it would have in place.
"""

import os
import sys
import threading
from collections.abc import Callable
from pathlib import Path


def _can_fork() -> bool:
    return hasattr(os, "fork") and threading.active_count() == 1


def draw_aside(path: Path, draw: Callable[[], Path]) -> Callable[[], Path]:
    """Starts ``draw`` (which writes the file ``path`` and returns that path) in a child; the call
    handed back waits for the child and returns the path."""
    if not _can_fork():
        drawn = draw()
        return lambda: drawn
    sys.stdout.flush()  # nothing buffered before the fork is written twice
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:  # the child: draw, then leave at once, past the parent's exit handlers
        code = 1
        try:
            draw()
            code = 0
        except BaseException:  # noqa: BLE001 (the parent draws again and reports it)
            pass
        os._exit(code)
    waited: list[Path] = []

    def wait() -> Path:
        if not waited:
            _, status = os.waitpid(pid, 0)
            waited.append(path if os.waitstatus_to_exitcode(status) == 0 and path.is_file() else draw())
        return waited[0]

    return wait
