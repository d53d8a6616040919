"""Child process of the swap tests: replaces OUT by a staged output and sends itself SIG at step N.

    python swap_driver.py OUT SIGNAL N [two-renames]

Every file-system step of the commit (the record written, a rename, the
exchange, a folder removed) counts as one step; the signal arrives just
before step N runs. Prints "committed" when the commit went through.
"""

import os
import shutil
import signal
import sys

from wq_backtest.output import output_folder, ownership
from wq_backtest.output.output_folder import StagedOutput

out, signame, at = sys.argv[1], sys.argv[2], int(sys.argv[3])
steps = [0]


def counted(function):
    def step(*args, **kwargs):
        steps[0] += 1
        if steps[0] == at:
            os.kill(os.getpid(), getattr(signal, signame))
        return function(*args, **kwargs)

    return step


if len(sys.argv) > 4:
    output_folder.exchange = lambda a, b: False  # a system without the atomic exchange
output_folder.exchange = counted(output_folder.exchange)
ownership.write_record = counted(ownership.write_record)
os.rename = counted(os.rename)
shutil.rmtree = counted(shutil.rmtree)

with StagedOutput(out) as stage:
    steps[0] = -(10**6)  # the staging folder is made before counting starts
    (stage.folder / "trades.csv").write_text("new trades\n")
    (stage.folder / "summary.json").write_text('{"new": true}\n')
    steps[0] = 0
    stage.commit()
print("committed", steps[0], flush=True)
