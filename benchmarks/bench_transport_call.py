"""Fixed cost of one call of the native transportation solver, as other
extension modules pay it: a C++ loop calls `transport_with_duals` through the
module's `__capi__` table on small problems, with and without pivots.

The loop is compiled here with the system's C++ compiler. Times are absolute
(microseconds per call, the median of repeated rounds): there is no peer for a
call made from native code.

    PYTHONPATH=src python benchmarks/bench_transport_call.py [--quick]
"""

import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from tavro.solvers import transport

LOOP_SOURCE = Path(__file__).with_name("transport_call_loop.cpp")


def compile_loop(directory):
    library = Path(directory) / "transport_call_loop.so"
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(library), str(LOOP_SOURCE)],
                   check=True)
    loop = ctypes.CDLL(str(library))
    loop.seconds_per_call.restype = ctypes.c_double
    loop.seconds_per_call.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 3 + [
        ctypes.c_size_t, ctypes.c_size_t] + [ctypes.c_void_p] * 3 + [ctypes.c_long]
    return loop


def solver_pointer():
    capsule = transport.__capi__["transport_with_duals"]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object,
                                                                  ctypes.c_char_p]
    return get_pointer(capsule, get_name(capsule))


def problems():
    """(label, cost, supply, demand): 8x8 with an optimal northwest corner (no
    pivot), and random ones that pivot."""
    rng = np.random.default_rng(3)
    cases = []
    # Costs that grow away from the diagonal: the northwest staircase is optimal.
    i, j = np.indices((8, 8))
    a, b = rng.random(8), rng.random(8)
    cases.append(("8x8, no pivot", np.abs(i - j).astype(float), a / a.sum(), b / b.sum()))
    for n in (4, 8, 16, 32):
        a, b = rng.random(n), rng.random(n)
        cases.append((f"{n}x{n}, random", rng.random((n, n)), a / a.sum(), b / b.sum()))
    return cases


def main():
    quick = "--quick" in sys.argv
    rounds = 5 if quick else 21
    solve = solver_pointer()
    with tempfile.TemporaryDirectory() as directory:
        loop = compile_loop(directory)
        print(f"{'case':<16} {'pivots':>6} {'per call':>10}")
        for label, cost, supply, demand in problems():
            n, m = cost.shape
            cost = np.ascontiguousarray(cost)
            plan, u, v = np.empty(n * m), np.empty(n), np.empty(m)
            args = [solve] + [x.ctypes.data for x in (cost, supply, demand)] + [n, m] + [
                x.ctypes.data for x in (plan, u, v)]
            once = loop.seconds_per_call(*args, 1)
            calls = max(1, int(2e-3 / max(once, 1e-9)))
            times = [loop.seconds_per_call(*args, calls) for _ in range(rounds)]
            if min(times) < 0:
                raise RuntimeError(f"{label}: the solver failed")
            pivots = "no" if "no pivot" in label else "yes"
            print(f"{label:<16} {pivots:>6} {statistics.median(times) * 1e6:>8.2f}us")


if __name__ == "__main__":
    main()
