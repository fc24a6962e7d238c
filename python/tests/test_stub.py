"""The type stub names what the module has, so that editors complete the
real names and nothing stale."""
import ast
import pathlib

import pytest

import halsim

STUB = pathlib.Path(halsim.__file__).with_name("__init__.pyi")


def stub_classes():
    tree = ast.parse(STUB.read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names = set()
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    names.add(item.name)
                elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                    names.add(item.target.id)
            out[node.name] = names
    return out


def public(cls):
    return {n for n in vars(cls) if not n.startswith("_")} | {
        n for n in ("__enter__", "__exit__", "__getitem__", "__setitem__") if n in vars(cls)}


@pytest.mark.parametrize("name", ["Host", "Component"])
def test_stub_matches_the_module(name):
    real = public(getattr(halsim._halsim, name))  # halsim.Host adds only __init__
    stub = stub_classes()[name] - {"__init__", "tmp_path"}  # tmp_path: set by the plugin
    assert stub == real


def test_every_row_type_is_in_the_stub():
    classes = stub_classes()
    for name in ("CompInfo", "PinInfo", "ParamInfo", "FunctInfo", "SignalInfo", "ThreadInfo", "ExploreResult",
                 "Violation"):
        fields = getattr(halsim, name)._fields
        assert classes[name] == set(fields), name
