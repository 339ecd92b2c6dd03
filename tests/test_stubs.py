"""The shipped type stubs describe the real classes and signatures."""

import ast
import importlib
import importlib.metadata
import inspect
from pathlib import Path

import pytest

MODULES = ["vemra.diagnoser.jostlekit", "vemra.diagnoser.resilience", "vemra.diagnoser.gaplens",
           "vemra.diagnoser.scale", "vemra.diagnoser.progress", "vemra.diagnoser.report",
           "vemra.diagnoser.inspection"]


def stub_classes(module):
    path = Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    tree = ast.parse(path.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_parameters(func):
    args = func.args.args
    defaults = [None] * (len(args) - len(func.args.defaults)) + list(func.args.defaults)
    named = [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d)) for a, d in zip(args, defaults)]
    named += [(a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d))
              for a, d in zip(func.args.kwonlyargs, func.args.kw_defaults)]
    return named + ([(func.args.kwarg.arg, inspect.Parameter.empty)] if func.args.kwarg else [])


@pytest.mark.parametrize("name", MODULES)
def test_stubs_match_the_modules(name):
    module = importlib.import_module(name)
    assert (Path(module.__file__).parent / "py.typed").exists()
    classes = stub_classes(module)
    public = {k for k, v in vars(module).items() if isinstance(v, type) and v.__module__ == name}
    assert set(classes) == public
    for cls_name, node in classes.items():
        cls = getattr(module, cls_name)
        methods = [n for n in node.body if isinstance(n, ast.FunctionDef)]
        for method in methods:
            raw = inspect.getattr_static(cls, method.name)
            if isinstance(raw, property) or any(
                isinstance(d, ast.Name) and d.id == "property" for d in method.decorator_list
            ):
                continue
            is_static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in method.decorator_list)
            assert is_static == isinstance(raw, staticmethod), method.name
            is_class = any(isinstance(d, ast.Name) and d.id == "classmethod" for d in method.decorator_list)
            assert is_class == isinstance(raw, classmethod), method.name
            func = raw.__func__ if is_static or is_class else raw
            if not callable(func) and hasattr(func, "fn"):  # scikit-learn's available_if
                func = func.fn
            real = [(p.name, p.default) for p in inspect.signature(func).parameters.values()]
            assert stub_parameters(method) == real, f"{cls_name}.{method.name}"
        own = [k for k, v in vars(cls).items() if callable(v) or isinstance(v, staticmethod)]
        assert [m.name for m in methods if m.name in own] == own


def stub_docstrings(module):
    """(dotted name, stub docstring, the real object) for every class and
    function of the stub that has a docstring."""
    path = Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")

    def walk(nodes, owner, prefix):
        for node in nodes:
            if not isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                continue
            real = inspect.getattr_static(owner, node.name)
            if isinstance(real, (classmethod, staticmethod)):
                real = real.__func__
            if ast.get_docstring(node) is not None:
                yield prefix + node.name, ast.get_docstring(node), real
            if isinstance(node, ast.ClassDef):
                yield from walk(node.body, real, prefix + node.name + ".")

    return list(walk(ast.parse(path.read_text()).body, module, ""))


@pytest.mark.parametrize("name", MODULES)
def test_stub_docstrings_are_the_modules_own(name):
    # A docstring written in a stub for an editor's sake is the native one,
    # word for word; a change to either shows here.
    module = importlib.import_module(name)
    for dotted, written, real in stub_docstrings(module):
        assert real.__doc__ is not None, dotted
        assert written == inspect.cleandoc(real.__doc__), dotted


def test_the_package_gives_its_release_and_says_it_is_typed():
    import vemra.diagnoser

    meta = importlib.metadata.metadata("vemra-diagnoser")
    assert vemra.diagnoser.__version__ == meta["Version"]
    assert "Typing :: Typed" in meta.get_all("Classifier")
