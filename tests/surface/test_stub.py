"""The shipped type stub describes the module that is actually built."""

import ast
from pathlib import Path

import pytest
from surface_expectations import DECLARATION_NAMES, ENGINE_NAMES, METHOD_NAMES, METHODS

import wq_minute_ib

STUB = Path(__file__).resolve().parents[2] / "wq_minute_ib.pyi"


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def stub_class(stub):
    classes = [node for node in stub.body if isinstance(node, ast.ClassDef)]
    assert [c.name for c in classes] == ["WQibMinute"]
    return classes[0]


def test_stub_re_exports_what_the_module_binds(stub):
    exported = []
    for node in stub.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            exported += [a.name for a in node.names if a.asname == a.name]
            if isinstance(node, ast.ImportFrom) and any(a.asname == a.name for a in node.names):
                assert node.module == "orvan_ctastrategy.qmr"
    assert exported == ["time"] + ENGINE_NAMES
    assert [n for n in vars(wq_minute_ib) if not n.startswith("__")] == exported + ["WQibMinute"]


def test_stub_class_base(stub_class):
    assert [ast.unparse(b) for b in stub_class.bases] == ["CtaTemplate"]


def test_stub_declares_the_class_declarations_in_order(stub_class):
    declared = [n.target.id for n in stub_class.body if isinstance(n, ast.AnnAssign)]
    assert declared[: len(DECLARATION_NAMES)] == DECLARATION_NAMES
    plain = {"str": str, "int": int}
    for node in stub_class.body:
        if isinstance(node, ast.AnnAssign) and node.target.id in DECLARATION_NAMES:
            annotation = ast.unparse(node.annotation)
            if annotation in plain:
                assert type(getattr(wq_minute_ib.WQibMinute, node.target.id)) is plain[annotation]


def test_stub_methods_match_the_runtime_signatures(stub_class):
    methods = [n for n in stub_class.body if isinstance(n, ast.FunctionDef)]
    assert [m.name for m in methods] == METHOD_NAMES
    for method in methods:
        params, _, annotations = METHODS[method.name]
        assert tuple(a.arg for a in method.args.args) == params
        assert not (
            method.args.vararg
            or method.args.kwarg
            or method.args.kwonlyargs
            or method.args.posonlyargs
            or method.args.defaults
        )
        stub_annotations = {a.arg: ast.unparse(a.annotation) for a in method.args.args if a.annotation}
        assert stub_annotations == annotations
        assert ast.unparse(method.returns) == "None"
