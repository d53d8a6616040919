from ..__main__ import entry

entry()
