"""A host that loads its strategies from the files of a `strategies` package, as such engines do.

Each file's module name is the file name without its last suffix; the host
imports `strategies.<name>`, reloads it once, and collects the strategy
classes it defines (subclasses of CtaTemplate). A file that fails to import is
reported and skipped. Then it drives every class it found and prints one JSON
document: what loaded, what failed, and each drive's result.

Usage: python folder_loading_host.py FOLDER_ABOVE_STRATEGIES
"""

import importlib
import json
import sys
from pathlib import Path

import drive_strategy
from orvan_ctastrategy.qmr import CtaTemplate


def load_strategies(package_dir):
    classes, failed = {}, []
    for path in sorted(package_dir.iterdir()):
        if path.name.startswith("__") or path.suffix not in (".py", ".so"):
            continue
        name = "%s.%s" % (package_dir.name, path.name.rsplit(".", 1)[0])
        try:
            module = importlib.reload(importlib.import_module(name))
        except ImportError as exc:
            failed.append([path.name, "failed to import: %s" % exc])
            continue
        for value in vars(module).values():
            if isinstance(value, type) and issubclass(value, CtaTemplate) and value is not CtaTemplate:
                classes[value.__name__] = (path.name, module, value)
    return classes, failed


def main(root):
    sys.path.insert(0, root)
    classes, failed = load_strategies(Path(root) / "strategies")
    report = {"failed": failed, "loaded": {}}
    for class_name, (file_name, module, cls) in classes.items():
        result = drive_strategy.drive(module)
        result.update(
            file=file_name,
            module=module.__name__,
            class_module=cls.__module__,
            same_module=sys.modules[module.__name__] is module,
        )
        report["loaded"][class_name] = result
    print(json.dumps(report))


if __name__ == "__main__":
    main(sys.argv[1])
