"""Native export tables (`__capi__`) of the platform modules, and what happens to a
module whose bound entry is missing or carries another signature text."""

import ctypes
import importlib
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tavro
from capsules import capsule_name, capsule_pointer

PACKAGE_PARENT = str(Path(tavro.__file__).resolve().parent.parent)

# What the platform modules export, by name, with the signature text each capsule is named by.
EXPORTS = {
    "tavro._graph": {
        "match_prod_children_flat":
            "void (CompiledCircuit *, size_t, CompiledCircuit *, size_t, "
            "std::vector<int> &, std::vector<int> &, object)",
    },
    "tavro.grad": {
        "grad_arr": "object (object, object, size_t)",
    },
    "tavro.queries._engine": {
        "NO_TAPE_IDX": "size_t",
        "match_prod_children":
            "void (ProductNode *, ProductNode *, std::vector<int> &, std::vector<int> &, object)",
    },
}

@pytest.mark.parametrize("module_name", sorted(EXPORTS))
def test_export_table_names_and_signature_texts(module_name):
    table = importlib.import_module(module_name).__capi__
    assert isinstance(table, dict)
    assert {name: capsule_name(cap) for name, cap in table.items()} == EXPORTS[module_name]
    for name, capsule in table.items():
        assert type(capsule).__name__ == "PyCapsule"
        assert capsule_pointer(capsule), name


def test_no_tape_idx_capsule_holds_the_value():
    from tavro.queries import _engine

    capsule = _engine.__capi__["NO_TAPE_IDX"]
    address = capsule_pointer(capsule)
    assert ctypes.c_size_t.from_address(address).value == _engine.NO_TAPE_IDX == 2**64 - 1


def test_the_node_classes_module_exports_nothing():
    assert not hasattr(importlib.import_module("tavro.nodes"), "__capi__")


# ---------------------------------------------------------------------------
# Binding a missing or differently-signed entry fails the importer's import.
#
# Each row is a module that binds a platform entry at start-up. A row is skipped while
# its module does not exist yet, so the check grows as the query modules land.

BINDINGS = [
    ("tavro.queries.expectation", "tavro.queries._engine", "NO_TAPE_IDX"),
    ("tavro.queries.expectation", "tavro.queries._engine", "match_prod_children"),
    ("tavro.queries.expectation", "tavro._graph", "match_prod_children_flat"),
    ("tavro.queries.dru", "tavro.queries._engine", "NO_TAPE_IDX"),
    ("tavro.queries.dru", "tavro.queries._engine", "match_prod_children"),
    ("tavro.queries.dru", "tavro._graph", "match_prod_children_flat"),
    ("tavro.queries.zand", "tavro.grad", "grad_arr"),
    ("tavro.queries.morv", "tavro.queries._engine", "NO_TAPE_IDX"),
]

TAMPER_SCRIPT = """
import ctypes, importlib, json

table = importlib.import_module(EXPORTER).__capi__
if MODE == "missing":
    del table[NAME]
elif MODE == "other signature":
    capsule = table[NAME]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    OTHER = get_name(capsule) + b" const"  # kept alive: the capsule points at its text
    table[NAME] = new(get_pointer(capsule, get_name(capsule)), OTHER, None)

try:
    importlib.import_module(IMPORTER)
except BaseException as error:
    chain = []
    while error is not None:
        chain.append([type(error).__name__, str(error)])
        error = error.__cause__ or error.__context__
    print(json.dumps(chain))
else:
    print(json.dumps("imported"))
"""


def import_after_tampering(importer, exporter, name, mode):
    script = f"IMPORTER, EXPORTER, NAME, MODE = {importer!r}, {exporter!r}, {name!r}, {mode!r}\n"
    script += textwrap.dedent(TAMPER_SCRIPT)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": PACKAGE_PARENT}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def require(module_name):
    if importlib.util.find_spec(module_name) is None:
        pytest.skip(f"{module_name} is not built yet")


@pytest.mark.parametrize("importer, exporter, name", BINDINGS)
@pytest.mark.parametrize("mode, cause", [("missing", "ImportError"),
                                         ("other signature", "TypeError")])
def test_importer_fails_when_an_entry_is_missing_or_differs(importer, exporter, name, mode,
                                                            cause):
    require(importer)
    assert import_after_tampering(importer, exporter, name, None) == "imported"
    chain = import_after_tampering(importer, exporter, name, mode)
    assert chain != "imported", f"{importer} imported without a valid {name}"
    # The import fails; the error raised by the binding step names the entry.
    assert chain[0][0] in ("ImportError", cause)
    assert any(kind == cause and name in text for kind, text in chain), chain
