"""The strategy's fields read and written the same way wherever the instance keeps them.

An instance of a class made in Python keeps its attributes in a values array
until something asks for its __dict__; after that in the dict, or in a dict
put in its place. The class may shadow a field with a class value or a
property added mid-session, keep a field in a slot, hook attribute access, or
be swapped for another. In each case a session against the compiled module and
against the plain-Python twin must give the same calls, outcomes and fields
after every step, read by name only (so that nothing but the case itself asks
for the __dict__), and the same __dict__, names in the same order, at the end.
"""

import pytest
from proof_harness import assert_same_runs, load_implementations, run_program, session

MODULE, TWIN = load_implementations()

# A field deleted and stored again, and a name the strategy never uses, both mid-session: the
# order the names were added in shows in the final __dict__.
REFILLED = [("delete", "last_tick"), ("set", "note", ("lit", "added late")), ("delete", "orderID")]

CASES = {
    "the values array throughout": ("none", []),
    "a field deleted and filled again": ("none", REFILLED),
    "__dict__ asked for mid-session": ("none", [("vars",)]),
    "__dict__ asked for, then fields deleted and filled again": ("none", [("vars",), *REFILLED]),
    "__dict__ replaced by a plain dict": ("none", [("replace-dict",), *REFILLED]),
    "a subclass": ("plain", REFILLED),
    "a class value added under an instance field": ("plain", [("class-value", "offset", ("lit", "class"))]),
    "a class value added under an absent field": ("plain", [*REFILLED, ("class-value", "orderID", ("lit", "c"))]),
    "a property added over a field": ("plain", [("class-property", "last_tick"), ("class-property", "offset")]),
    "the class swapped for another": ("plain", [("reclass",), *REFILLED]),
    "the class swapped after __dict__ was asked for": ("plain", [("vars",), ("reclass",)]),
    "a subclass with empty __slots__": ("empty slots", REFILLED),
    "a subclass keeping a field in a slot": ("a field in a slot", REFILLED),
    "a subclass with __getattr__": ("__getattr__", REFILLED),
    "a subclass with __setattr__": ("__setattr__", REFILLED),
}


def program_for(subclass, after_start):
    program = session(after_start=after_start)
    program["ops"].append(("vars",))
    return {**program, "view": "names", "subclass": subclass}


@pytest.mark.parametrize("case", list(CASES))
def test_fields_read_back_the_same_wherever_the_instance_keeps_them(case):
    subclass, after_start = CASES[case]
    program = program_for(subclass, after_start)
    module_run = run_program(MODULE, program)
    twin_run = run_program(TWIN, program)
    assert_same_runs(module_run, twin_run)
    # The session must have stored into the fields it reads back, or it shows nothing: the last
    # tick is one of the session's own, and a field deleted and filled again by a later tick comes
    # after the name added in between.
    assert twin_run.steps[-2][3]["last_tick"][0] == "role"
    names = [name for _, name in twin_run.steps[-1][1][1][1]]
    if REFILLED[0] in after_start:
        assert names.index("last_tick") > names.index("note"), names
