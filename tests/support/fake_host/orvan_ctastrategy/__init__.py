"""The one fake engine package of the tests and benchmarks, in the mode ORVAN_FAKE_HOST names.

Put tests/support/fake_host first on a child's sys.path and it shadows the
stand-in host (host/orvan_ctastrategy) under the same name. Each mode is a
qmr of its own, in modes/ (see qmr.py for how one is chosen):

* null: every operation does as little as it can (the callback benchmark's baseline);
* pure: plain Python without numpy or imports, for strategies run in subinterpreters;
* plain: the thirteen names from engine_parts, which records every call;
* attribute_reads: the thirteen names only through a module __getattr__ that records each read;
* instrumented_metaclass: a CtaTemplate whose metaclass records (or fails) each step of a class creation;
* mro_entries, mro_entries_list: a CtaTemplate that is no class but names bases through __mro_entries__.

ORVAN_FAKE_HOST_DROP, names separated by commas, deletes those names from qmr:
a host that lacks them.
"""
