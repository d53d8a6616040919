"""Parameter sweeps: many backtests of one strategy, on local worker processes or a Dask cluster.

The command is ``wq-backtest sweep`` (wq_backtest.cli.sweep; the sweep itself is command.py); its trials and their
results live in an SQLite journal (journal.py), so that a sweep resumes where
it stopped.
"""
