"""One parameter sweep: its options checked, its journal open, its trials run, ranked and written out.

The command line (wq_backtest.cli.sweep) parses the options into a SearchSpec
(sweep.spec) and hands it here; run_sweep (python_api.py) makes one of its
keywords, without an output folder. The work is done in three stages, each a
module: plan.py (the checks, the data, the journal), execute.py (the runner
and the trials) and write.py (the files and the printout).
"""

from .plan import NAME, available_cores, check_journal_place
from .search_run import DEFAULT_TARGET, DEFAULT_TPE_TRIALS
from .spec import DEFAULT_MAX_TRIALS, check_target, summary_figures
from .write import Conclusion, Sweep, verdict

__all__ = [
    "DEFAULT_MAX_TRIALS",
    "DEFAULT_TARGET",
    "DEFAULT_TPE_TRIALS",
    "NAME",
    "Conclusion",
    "Sweep",
    "available_cores",
    "check_journal_place",
    "check_target",
    "summary_figures",
    "verdict",
]
