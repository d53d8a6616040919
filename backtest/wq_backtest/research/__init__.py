"""Research on top of sweeps: walk-forward analysis.

walkforward.py runs a search on each training window and trades its best
setting on the next test window, blind; the overfitting statistics it and
every sweep report are pure functions in wq_backtest.results.overfitting; the command is
wq_backtest.cli.walkforward.
"""
