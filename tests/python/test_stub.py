"""The type stub written from the built module names every member with its
type, so that editors and mypy see what the module has."""

import ast
import pathlib

import encwire
from strategies import members_of


def test_stub_has_every_member():
    stub = pathlib.Path(encwire.__file__).with_name("_encwire.pyi")
    tree = ast.parse(stub.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for cls in (encwire.CommonSessionParams, encwire.SessionParams, encwire.SampleHeaders):
        getters = {node.name: ast.unparse(node.returns) for node in classes[cls.__name__].body
                   if isinstance(node, ast.FunctionDef) and node.decorator_list
                   and ast.unparse(node.decorator_list[0]) == "property"}
        for name, doc in members_of(cls):
            assert name in getters, name
            assert ("Optional[" in getters[name]) == doc.endswith(" or None"), name
    # The rest is the package's own Python, typed where it is written.
    own = {"AsyncClient"}
    assert set(encwire.__all__) <= {*classes, *own, "encode", "decode", "to_json", "from_json"}
    assert (pathlib.Path(encwire.__file__).with_name("py.typed")).exists()
