"""Reading the export tables from the test side: the name and address a capsule
holds, and the signature text a C++ header declares for an exported name."""

import ctypes
import re

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype, _get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype, _get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule):
    """The text a capsule is named by."""
    return _get_name(capsule).decode()


def capsule_pointer(capsule):
    """The address a capsule holds."""
    return _get_pointer(capsule, _get_name(capsule))


def header_signature(header, name):
    """The signature text declared in a C++ header (adjacent string literals)."""
    match = re.search(name + r"_signature\[\]\s*=\s*((?:\s*\"[^\"]*\")+)\s*;", header.read_text())
    return "".join(re.findall(r"\"([^\"]*)\"", match.group(1)))
