"""The command line: ``wq-backtest`` runs one backtest, ``wq-backtest sweep`` many (cli.sweep)."""

from .backtest import main

__all__ = ["main"]
