"""A host whose every operation does nothing: the benchmark's baseline.

It has the engine package's name and the names a strategy imports from
``qmr``, so a strategy module imports it unchanged when this directory comes
first on sys.path. What remains of a callback's cost on it is the strategy's
own work plus a handful of trivial Python calls, the same for every
implementation measured.
"""

__all__ = ["qmr"]
