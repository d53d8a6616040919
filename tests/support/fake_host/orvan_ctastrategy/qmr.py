"""Runs the mode ORVAN_FAKE_HOST names (modes/<file>.py) as the body of this module.

Each mode is written as a whole qmr, so what a test sets on this module (RAISE_AT,
TARGET, a mended name) is what the mode's own functions see, and an import that
fails names this file. posix, not os: every interpreter has posix loaded already,
so a fresh subinterpreter imports nothing for its host (the pure mode runs in
rounds of them).
"""

import posix as _posix

# mode: the file in modes/ that holds it
_MODE_FILES = {
    "null": "null",
    "pure": "pure",
    "plain": "plain",
    "attribute_reads": "attribute_reads",
    "instrumented_metaclass": "instrumented_metaclass",
    "mro_entries": "mro_entries",
    "mro_entries_list": "mro_entries",
}

MODE = _posix.environ.get(b"ORVAN_FAKE_HOST", b"").decode()
if MODE not in _MODE_FILES:
    raise ImportError(
        "the fake orvan_ctastrategy (%s) needs ORVAN_FAKE_HOST set to one of %s, not %r"
        % (__file__, ", ".join(_MODE_FILES), MODE)
    )
_file = __file__.rpartition("/")[0] + "/modes/" + _MODE_FILES[MODE] + ".py"
with open(_file, encoding="utf-8") as _source:
    exec(compile(_source.read(), _file, "exec"))
for _name in filter(None, _posix.environ.get(b"ORVAN_FAKE_HOST_DROP", b"").decode().split(",")):
    del globals()[_name]
