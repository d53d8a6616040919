"""A template given as a stand-in with __mro_entries__ is resolved as a class statement resolves it."""

import pytest

REPORT = """
    import importlib, json, sys
    import orvan_ctastrategy.qmr as qmr
    try:
        cls = importlib.import_module(sys.argv[1]).WQibMinute
    except Exception as exc:
        print(json.dumps({"raised": [type(exc).__name__, str(exc)]}))
        raise SystemExit(0)
    print(json.dumps({
        "bases": [b.__qualname__ for b in cls.__bases__],
        "mro": [c.__qualname__ for c in cls.__mro__],
        "orig_bases": [b is qmr.CtaTemplate for b in vars(cls).get("__orig_bases__", ())],
        "seen": [[b is qmr.CtaTemplate for b in bases] for bases in qmr.SEEN],
        "metaclass": type(cls).__name__,
    }))
"""


@pytest.mark.parametrize("module", ["wq_minute_ib", "wq_minute_ib_twin"])
def test_mro_entries_give_the_bases_and_the_listed_ones_are_kept(child, fake_host, module):
    report = child(REPORT, fake_host("mro_entries")[0], args=[module])
    assert report == {
        "bases": ["CtaTemplate", "Mixin"],
        "mro": ["WQibMinute", "CtaTemplate", "Mixin", "object"],
        "orig_bases": [True],
        "seen": [[True]],
        "metaclass": "type",
    }


@pytest.mark.parametrize("module", ["wq_minute_ib", "wq_minute_ib_twin"])
def test_mro_entries_that_answer_no_tuple_fail_the_import_alike(child, fake_host, module):
    report = child(REPORT, fake_host("mro_entries_list")[0], args=[module])
    assert report == {"raised": ["TypeError", "__mro_entries__ must return a tuple"]}


def test_a_plain_class_template_leaves_no_orig_bases(child, fake_host):
    host, _ = fake_host("plain")
    report = child(
        """
        import json, wq_minute_ib
        print(json.dumps("__orig_bases__" in vars(wq_minute_ib.WQibMinute)))
    """,
        host,
    )
    assert report is False
