"""Errors the backtester reports to its user as one line of text."""


class BacktestError(Exception):
    """Bad input to a backtest: data, settings, options or strategy choice."""


class DataError(BacktestError):
    """A market-data file that cannot be read as it stands.

    Carries the file, the line (1 is the header; None when the fault is not
    on one line) and the reason, and prints as "FILE: line N: REASON".
    """

    def __init__(self, path, line, reason):
        self.path = str(path)
        self.line = line
        self.reason = reason
        where = self.path if line is None else f"{self.path}: line {line}"
        super().__init__(f"{where}: {reason}")


class SettingError(BacktestError):
    """A strategy setting or a backtest option that cannot be used."""
