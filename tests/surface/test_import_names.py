"""The name a fresh import gives the module and everything it defines."""

import pytest
from surface_expectations import METHOD_NAMES

REPORT_NAMES = """
    import importlib, json, sys
    wanted = sys.argv[1]
    module = importlib.import_module(wanted)
    cls = module.WQibMinute
    print(json.dumps({
        "module": module.__name__,
        "class": cls.__module__,
        "methods": sorted({cls.__dict__[name].__module__ for name in %r}),
        "registered": sorted(n for n in sys.modules if n.endswith("wq_minute_ib")),
        "same_object": sys.modules[wanted] is module,
        "again": importlib.import_module(wanted) is module,
    }))
""" % (METHOD_NAMES,)


@pytest.mark.parametrize("wanted", ["wq_minute_ib", "pkg.wq_minute_ib"])
def test_module_class_and_methods_carry_the_import_name(child, packaged_copy, wanted):
    report = child(REPORT_NAMES, packaged_copy, args=[wanted])
    assert report == {
        "module": wanted,
        "class": wanted,
        "methods": [wanted],
        "registered": [wanted],
        "same_object": True,
        "again": True,
    }
