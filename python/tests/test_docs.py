"""The documentation a user reads: help(halvo) and the type stub."""

import ast
import inspect
import pydoc
from pathlib import Path

import halvo
from halvo import _halvo


def stub_names():
    tree = ast.parse((Path(halvo.__file__).parent / "_halvo.pyi").read_text())
    names, methods = set(), set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        if isinstance(node, ast.ClassDef) and node.name == "Model":
            methods = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    return names, methods


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_the_stub_declares_what_the_module_has():
    names, methods = stub_names()
    # The verdict types are Python's own, in halvo/__init__.py.
    in_python = {"Verdict", "ShareResult"}
    assert public(names) == public(dir(_halvo)) == set(halvo.__all__) - in_python
    assert public(methods) == public(dir(halvo.Model))


def test_everything_public_has_a_docstring():
    for name in halvo.__all__:
        obj = getattr(halvo, name)
        if callable(obj):
            assert inspect.getdoc(obj), name
    for name in public(dir(halvo.Model)):
        assert inspect.getdoc(getattr(halvo.Model, name)), name


def test_help_shows_each_call_with_its_arguments():
    text = pydoc.render_doc(halvo, renderer=pydoc.plaintext)
    for line in (
        "digest(seed, nonce) -> bytes",
        "digests(seed, start, count, threads=1) -> numpy.ndarray",
        "search(seed, zero_bits, start=0, count=None, threads=None) -> int | None",
        "generate(path, layers, dim, hidden, seed=0, force=False) -> None",
        "check_shares(seeds, nonces, digests, zero_bits=0, threads=None, accepted=None) -> list",
        "submit(seed, nonce, digest, zero_bits=0) -> concurrent.futures.Future",
        "class ModelError",
    ):
        assert line in text, line
