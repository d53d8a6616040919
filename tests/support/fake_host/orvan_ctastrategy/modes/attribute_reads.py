"""A fake qmr that hands out the engine names only through a module __getattr__.

Each read is appended to READS together with the engine names that the
importing module (sys.modules[TARGET]) had bound at that moment.
"""

import sys

from orvan_ctastrategy import engine_parts as _parts

TARGET = "wq_minute_ib"
WATCHED = ["time"] + _parts.__all__
READS = []
_OFFERED = {name: getattr(_parts, name) for name in _parts.__all__}


def __getattr__(name):
    if name not in _OFFERED:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    importing = sys.modules.get(TARGET)
    bound = None if importing is None else [n for n in WATCHED if n in vars(importing)]
    READS.append((name, bound))
    return _OFFERED[name]
