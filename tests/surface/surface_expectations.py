"""What the module and its class must show a host: names, declarations, methods.

Read from the plain-Python twin (tests/twin/wq_minute_ib_twin.py), which
states every one of them as Python source: the engine names it imports, its
class declarations in body order, its methods with their parameters, texts and
annotations. Taken while the tests are collected, before any test runs, and
copied, so a test that changes the twin's class later changes nothing here.
"""

import ast
import copy
import inspect
import types
from pathlib import Path

import wq_minute_ib_twin

TWIN_CLASS = wq_minute_ib_twin.WQibMinute
_TWIN_SOURCE = ast.parse(Path(wq_minute_ib_twin.__file__).read_text(encoding="utf-8"))

# The names the twin imports from the engine, in its import order.
ENGINE_NAMES = [
    alias.name
    for node in _TWIN_SOURCE.body
    if isinstance(node, ast.ImportFrom) and node.module == "orvan_ctastrategy.qmr"
    for alias in node.names
]

# Texts as written in the source: 3.13 strips the indentation of the docstrings it compiles, and
# the module keeps them as every earlier version does.
_TWIN_CLASS_NODE = next(
    node for node in _TWIN_SOURCE.body if isinstance(node, ast.ClassDef) and node.name == TWIN_CLASS.__name__
)
_SOURCE_DOCS = {
    node.name: ast.get_docstring(node, clean=False)
    for node in _TWIN_CLASS_NODE.body
    if isinstance(node, ast.FunctionDef)
}
CLASS_DOC = ast.get_docstring(_TWIN_CLASS_NODE, clean=False)

PARAM_LABELS = list(TWIN_CLASS.paramMap.items())

_OWN = {name: value for name, value in vars(TWIN_CLASS).items() if not name.startswith("__")}

# Class declarations in the order the class body makes them (paramMap and the lists apart).
DECLARATIONS = [
    (name, copy.deepcopy(value)) for name, value in _OWN.items() if not isinstance(value, types.FunctionType)
]
DECLARATION_NAMES = [name for name, _ in DECLARATIONS]

ANNOTATED = list(TWIN_CLASS.__annotations__)


def _method(function):
    params = tuple(inspect.signature(function).parameters)
    annotations = {param: cls.__name__ for param, cls in function.__annotations__.items()}
    return params, _SOURCE_DOCS[function.__name__], annotations


# name: (parameters, documentation text, {parameter: engine class name}), in class body order
METHODS = {name: _method(value) for name, value in vars(TWIN_CLASS).items() if isinstance(value, types.FunctionType)}
METHOD_NAMES = list(METHODS)

# The namespace entries the class creation makes, in order. Known only to the C++ side: the first
# four, which a Python class body sets as __module__, __qualname__, __annotations__, __doc__.
NAMESPACE_ORDER = ["__module__", "__doc__", "__qualname__", "__annotations__"] + DECLARATION_NAMES + METHOD_NAMES


def reference_function(name, module):
    """A Python function with the parameters, qualified name and annotations the method has.

    Calling it wrongly gives the TypeError texts the method has to give;
    inspect.signature of it is the signature the method has to show.
    """
    params, doc, annotations = METHODS[name]
    scope = {}
    exec("def %s(%s): pass" % (name, ", ".join(params)), scope)
    function = scope[name]
    function.__qualname__ = vars(TWIN_CLASS)[name].__qualname__
    function.__module__ = module.__name__
    function.__doc__ = doc
    function.__annotations__ = {param: getattr(module, cls) for param, cls in annotations.items()}
    return function


def reference_signature(name, module):
    return inspect.signature(reference_function(name, module))
