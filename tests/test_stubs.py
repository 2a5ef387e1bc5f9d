"""The type stubs installed beside the extension modules.

Every extension module of the package has a stub that is valid Python and
names exactly what the module offers: its public names, each class's bases and
public members (read-only or writable as at run time), and each function's
parameters with their defaults, read from the signatures the functions carry.
"""

import ast
import importlib
import importlib.machinery
import types
from pathlib import Path

import pytest

import tavro

PACKAGE = Path(tavro.__file__).parent
SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]  # this interpreter's own tag


def extension_modules():
    return sorted(
        ".".join(("tavro",) + path.relative_to(PACKAGE).parent.parts + (path.name[:-len(SUFFIX)],))
        for path in PACKAGE.rglob(f"*{SUFFIX}"))


MODULES = extension_modules()


def stub_of(name):
    module = importlib.import_module(name)
    path = Path(module.__file__)
    stub = path.with_name(path.name[:-len(SUFFIX)] + ".pyi")
    return module, ast.parse(stub.read_text(), filename=str(stub))


def definitions(body):
    """{name: [statements]} of the names a module or class body defines."""
    out = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names = [node.name]
        elif isinstance(node, ast.AnnAssign):
            names = [node.target.id]
        elif isinstance(node, ast.Assign):
            names = [target.id for target in node.targets]
        else:
            continue
        for name in names:
            out.setdefault(name, []).append(node)
    return out


def public(names):
    return {name for name in names if not name.startswith("_")}


def split_parameters(text):
    """The parameter texts of a signature line, split at top-level commas."""
    start = text.index("(") + 1
    depth, parts, current = 0, [], ""
    for ch in text[start:]:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                break
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    return [p for p in parts + [current.strip()] if p]


def runtime_parameters(function):
    """[(name or None when positional-only, positional-only, default or
    NO_DEFAULT)] from the function's signature line, which is either
    `name: type = default` or, where it was written by hand, `type name=default`."""
    (line, _, defaults), = function.__nb_signature__
    out = []
    for part in split_parameters(line):
        if part == "/":
            out = [(None, True, default) for _, _, default in out]
            continue
        head, _, default = part.partition("=")
        name = head.split(":")[0].split()[-1]
        default = default.strip()
        if not default:
            value = NO_DEFAULT
        elif default.startswith("\\"):
            value = defaults[int(default[1:])]
        else:
            value = ast.literal_eval(default)
        out.append((name, False, value))
    return out


NO_DEFAULT = object()


def stub_parameters(node):
    args = node.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs), node.name
    positional = args.posonlyargs + args.args
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    return [(None if k < len(args.posonlyargs) else a.arg, k < len(args.posonlyargs), d)
            for k, (a, d) in enumerate(zip(positional, defaults))]


def decorators(node):
    return {ast.unparse(d) for d in getattr(node, "decorator_list", [])}


def check_function(where, runtime, nodes):
    assert hasattr(runtime, "__nb_signature__"), f"{where} is not a function at run time"
    assert len(nodes) == 1 and isinstance(nodes[0], ast.FunctionDef), where
    assert not decorators(nodes[0]), where
    assert stub_parameters(nodes[0]) == runtime_parameters(runtime), where


def check_member(where, runtime, nodes):
    """A class member: a method, or a property whose stub is an attribute
    (writable) or a @property, with a setter where the runtime has one."""
    if isinstance(runtime, property):
        if isinstance(nodes[0], ast.AnnAssign):
            writable = True
        else:
            assert "property" in decorators(nodes[0]), f"{where} is a property at run time"
            writable = any(f"{nodes[0].name}.setter" in decorators(n) for n in nodes)
        assert writable == (runtime.fset is not None), f"{where}: writable at run time or in the stub"
    else:
        check_function(where, runtime, nodes)


def test_every_extension_module_has_a_stub_and_the_package_is_marked_typed():
    assert "tavro.queries.expectation" in MODULES and "tavro.solvers.transport" in MODULES
    assert (PACKAGE / "py.typed").is_file()
    missing = [name for name in MODULES if not Path(importlib.import_module(name).__file__)
               .with_name(name.rsplit(".", 1)[1] + ".pyi").is_file()]
    assert not missing


@pytest.mark.parametrize("name", MODULES)
def test_stub_names_what_the_module_offers(name):
    module, tree = stub_of(name)
    stub = definitions(tree.body)
    offered = public(n for n, v in vars(module).items() if not isinstance(v, types.ModuleType))
    assert public(stub) == offered
    for item in sorted(stub):
        assert hasattr(module, item), f"{name}.{item} is in the stub only"
        runtime, nodes = getattr(module, item), stub[item]
        where = f"{name}.{item}"
        if isinstance(runtime, type):
            check_class(where, runtime, nodes)
        elif callable(runtime):
            check_function(where, runtime, nodes)
        else:
            assert isinstance(nodes[0], ast.AnnAssign), where
            assert isinstance(runtime, eval(ast.unparse(nodes[0].annotation))), where


def check_class(where, cls, nodes):
    (node,) = nodes
    assert isinstance(node, ast.ClassDef), where
    bases = [b.__name__ for b in cls.__bases__ if b is not object]
    assert [ast.unparse(b).rsplit(".", 1)[-1] for b in node.bases] == bases, where
    members = definitions(node.body)
    assert public(members) == public(vars(cls)), where
    own_init = hasattr(vars(cls).get("__init__"), "__nb_signature__")
    assert ("__init__" in members) == own_init, f"{where}.__init__"
    for member in sorted(public(members) | ({"__init__"} if own_init else set())):
        check_member(f"{where}.{member}", vars(cls)[member], members[member])
