"""Every module of the package imports on its own in a fresh interpreter.

A module that binds a class derived from another module's class must import that
module first; importing each module alone in a new process catches a missing import
(which would otherwise be hidden by the order the test session happened to import in).
"""

import importlib.machinery
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tavro

PACKAGE_DIR = Path(tavro.__file__).resolve().parent


def package_modules():
    """Dotted names of every extension module and Python module under the package."""
    names = set()
    # Tagged suffixes only (".cpython-311-...so", ".abi3.so"): the bare ".so" would also
    # match the shared libraries beside the modules (the core library, nanobind's runtime).
    tagged = tuple(s for s in importlib.machinery.EXTENSION_SUFFIXES if s.count(".") > 1)
    suffixes = tagged + (".py",)
    for path in PACKAGE_DIR.rglob("*"):
        if "__pycache__" in path.parts:
            continue
        for suffix in suffixes:
            if path.name.endswith(suffix):
                parts = path.relative_to(PACKAGE_DIR.parent).parts
                stem = path.name[: -len(suffix)]
                dotted = ".".join(parts[:-1] + (() if stem == "__init__" else (stem,)))
                names.add(dotted)
                break
    return sorted(names)


MODULES = package_modules()


def test_the_platform_modules_are_found():
    assert {"tavro", "tavro.circuit", "tavro.nodes", "tavro._graph", "tavro.grad",
            "tavro.queries._engine"} <= set(MODULES)


@pytest.mark.parametrize("module_name", MODULES)
def test_module_imports_in_a_fresh_interpreter(module_name):
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", f"import {module_name}"],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": str(PACKAGE_DIR.parent)})
    assert proc.returncode == 0, proc.stderr
    assert "leaked" not in proc.stderr, proc.stderr
    assert "Warning" not in proc.stderr, proc.stderr
