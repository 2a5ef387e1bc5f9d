"""Leaks: repeating a call 10,000 times leaves the native heap and the
interpreter's allocated blocks flat, on success and on every error path.

The scenarios run in a fresh interpreter (see `measure`), each after a warm-up,
between two measurements: sys.getallocatedblocks() for Python objects and the
bytes in use on the native heap (mallinfo2, or the sanitizer allocator's own
count under the sanitizer build, where mallinfo is not kept).
"""

import ctypes
import fcntl
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import strategies as S
from tavro import grad
from tavro._graph import CompiledCircuit
from tavro.circuit import Circuit
from tavro.metrics import PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import expectation as E
from tavro.queries import zand
from tavro.solvers import assignment, transport
from tavro.solvers import northwest as NW

REPEATS = 10_000
WARM_UP = 500
ROUNDS = 2
MAX_BLOCKS = 50          # a leaked object per call would add 10,000
MAX_HEAP_BYTES = 100_000  # a leaked 8-byte allocation per call would add 80,000 (more with headers)


def circuit(base=0, table=(0.3, 0.7), weights=(0.25, 0.75)):
    """Sum -> two products -> leaves over variables 0 and 1, one leaf shared."""
    shared = CategoricalInputNode(base + 1, 1, [0.6, 0.4])
    parts = [ProductNode(base + 2, [CategoricalInputNode(base + 3, 0, list(table)), shared]),
             ProductNode(base + 4, [CategoricalInputNode(base + 5, 0, [0.5, 0.5]), shared])]
    return Circuit(SumNode(base, parts, list(weights)))


def other_shape(base=100):
    return Circuit(ProductNode(base, [CategoricalInputNode(base + 1, 0, [1.0, 0.0])]))


class Failing(Exception):
    pass


class RaisingMetric(PNormMetric):
    def pairwise(self, var, n):
        raise Failing("no distances today")

    def cross(self, var_a, var_b, n, m):
        raise Failing("no distances today")


def expect(error, fn, *args, **kwargs):
    """fn(*args, **kwargs), which must raise `error` (or answer, for None)."""
    try:
        fn(*args, **kwargs)
    except error or ():
        return
    if error is not None:
        raise AssertionError(f"{getattr(fn, 'name', fn)} did not raise {error.__name__}")


def northwest_round_trip(p, q):
    rows, cols, vals, modes = NW.nw_plan(p, q)
    return NW.nw_backward_marginals(rows, cols, modes, vals, len(p), len(q))


def scenarios():
    """name -> function of no arguments: one call (or a few) of the public API."""
    a, b, c = circuit(), circuit(10, (0.9, 0.1)), other_shape()
    heavy = circuit(20, weights=(0.5, 1.5))
    ga, gb, gc_, gheavy = a.compile(), b.compile(), c.compile(), heavy.compile()
    table_metric = S.TableMetric(lambda var, n: np.ones((n, n)) - np.eye(n),
                                 lambda a_, b_, n, m: np.ones((n, m)))
    out = {}
    for q in S.PAIRWISE_QUERIES:
        out[q.name] = lambda q=q: q(a, b)
        out[q.name + " mixed forms"] = lambda q=q: expect(TypeError, q, a, gb)
        out[q.name + " other shape"] = lambda q=q: expect(ValueError if q.structural else None, q, a, c)
        # Sum weights of different totals: the transportation problem of the
        # distance queries refuses the pair (also inside a lock-free sweep).
        error = ValueError if q.name.startswith(("dru", "morv")) else None
        out[q.name + " unbalanced"] = lambda q=q, e=error: expect(e, q, a, heavy)
        if q.compiled:
            out[q.name + " unbalanced compiled"] = lambda q=q, e=error: expect(e, q, ga, gheavy)
            out[q.name + " compiled"] = lambda q=q: q(ga, gb)
            out[q.name + " other shape compiled"] = \
                lambda q=q: expect(ValueError if q.structural else None, q, ga, gc_)
    for q in S.SINGLE_QUERIES:
        out[q.name] = lambda q=q: q(a, 2.0, 0.5)
        out[q.name + " bad operand"] = lambda q=q: expect(TypeError, q, 3)
        if q.compiled:
            out[q.name + " compiled"] = lambda q=q: q(ga)
    for q in S.QUERIES:
        forms = [("", (a, b)[:q.arity])] + ([(" compiled", (ga, gb)[:q.arity])] if q.compiled else [])
        for form, o in forms:
            for kw in q.metric_kws:
                name = f"{q.name} {kw}{form}"
                out[name + " python"] = lambda q=q, o=o, kw=kw: q(*o, **{kw: table_metric})
                out[name + " raising"] = \
                    lambda q=q, o=o, kw=kw: expect(Failing, q, *o, **{kw: RaisingMetric()})
                out[name + " bad"] = lambda q=q, o=o, kw=kw: expect(TypeError, q, *o, **{kw: "x"})
    out.update({
        "Circuit and nodes": lambda: circuit(),
        "duplicate ids": lambda: expect(ValueError, Circuit, SumNode(
            0, [CategoricalInputNode(1, 0, [1.0]), CategoricalInputNode(1, 0, [1.0])], [1, 1])),
        "node arguments": lambda: expect(ValueError, SumNode, 0, [c.root], [1.0, 2.0]),
        "CompiledCircuit": lambda: CompiledCircuit(a).leaf_pmf_flat,
        "nw_plan and marginals": lambda: northwest_round_trip([0.2, 0.8], [0.5, 0.25, 0.25]),
        "nw_run": lambda: NW.nw_run([0.2, 0.8], [1.0], np.ones((2, 2)), [[0.0]]),
        "nw bad input": lambda: expect(ValueError, NW.nw_run, [0.5], [1.0], [[0.0, 1.0]], [[0.0]]),
        "metric matrices": lambda: (PNormMetric(2.0).pairwise(1, 4), PNormMetric().cross(0, 1, 2, 3)),
        "grad_arr": lambda: grad.grad_arr({}, 3, 4),
        "solve_transport": lambda: transport.solve_transport(
            [[0.0, 1.0, 2.0], [2.0, 1.0, 0.0]], [0.5, 0.5], [0.25, 0.25, 0.5]),
        "solve_transport unbalanced": lambda: expect(
            ValueError, transport.solve_transport, [[1.0, 2.0]], [1.0], [1.0, 1.0]),
        "solve_transport empty": lambda: expect(
            ValueError, transport.solve_transport, np.zeros((0, 2)), [], [1.0, 1.0]),
        "solve_transport short marginal": lambda: expect(
            ValueError, transport.solve_transport, np.zeros((3, 2)), [1.0], [1.0, 1.0]),
        "solve_assignment": lambda: assignment.solve_assignment([[4, 1], [2, 5], [9, 9]]),
        "solve_assignment infeasible": lambda: expect(
            ValueError, assignment.solve_assignment, [[np.inf, np.inf], [1.0, 2.0]]),
        "solve_assignment flat cost": lambda: expect(
            ValueError, assignment.solve_assignment, [1.0, 2.0]),
    })
    return out


def heap_bytes():
    """Bytes in use on the native heap."""
    libc = ctypes.CDLL(None)
    try:
        sanitizer = libc.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        pass
    else:
        sanitizer.restype = ctypes.c_size_t
        return int(sanitizer())

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]

    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


def repeat(fn, times, small_stack):
    """fn() `times` times, on this thread or on a new one with a 256 KiB stack,
    where every descent hands over to a helper thread with a large stack."""
    def loop():
        for _ in range(times):
            fn()

    if not small_stack:
        return loop()
    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=loop)
    finally:
        threading.stack_size(previous)
    worker.start()
    worker.join()


def measure(names):
    """{name: [growth in allocated blocks, growth in heap bytes]} over REPEATS calls.

    A scenario that grows past the limits is measured once more and the smaller
    growth of each kind kept: a leak grows in every round, while the
    interpreter's one-off allocations (a free list or cache filling up) show in
    one round at most.
    """
    table = scenarios()
    out = {}
    for name in names:
        fn, small_stack = table[name.removesuffix(SMALL_STACK)], name.endswith(SMALL_STACK)
        repeat(fn, WARM_UP, small_stack)
        least = [float("inf"), float("inf")]
        for _ in range(ROUNDS):
            gc.collect()
            blocks, heap = sys.getallocatedblocks(), heap_bytes()
            repeat(fn, REPEATS, small_stack)
            gc.collect()
            least = [min(least[0], sys.getallocatedblocks() - blocks),
                     min(least[1], heap_bytes() - heap)]
            if least[0] <= MAX_BLOCKS and least[1] <= MAX_HEAP_BYTES:
                break
        out[name] = least
    return out


SCRIPT = textwrap.dedent("""
    import json, sys
    sys.path[:0] = {paths!r}
    from test_hardening_leaks import measure
    print(json.dumps(measure({names!r})))
""")

# Pairwise queries on object graphs also run where the descent changes stacks.
SMALL_STACK = " on a small stack"
NAMES = sorted(scenarios()) + [q.name + SMALL_STACK for q in S.PAIRWISE_QUERIES] + \
    [q.name + " other shape" + SMALL_STACK for q in S.PAIRWISE_QUERIES]


def measure_in_fresh_interpreter():
    here = os.path.dirname(os.path.abspath(__file__))
    code = SCRIPT.format(paths=[here, *sys.path], names=NAMES)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def growth(tmp_path_factory):
    if "PYTEST_XDIST_WORKER" not in os.environ:
        return measure_in_fresh_interpreter()
    # Every parallel worker that runs one of these tests needs the growth table;
    # the first measures it and the others read it from this run's shared
    # temporary directory, instead of each loading the machine with its own.
    shared = tmp_path_factory.getbasetemp().parent / "leak_growth.json"
    with open(shared.with_suffix(".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if shared.exists():
            return json.loads(shared.read_text())
        table = measure_in_fresh_interpreter()
        shared.write_text(json.dumps(table))
        return table


@pytest.mark.parametrize("name", NAMES)
def test_repeated_calls_leave_memory_flat(growth, name):
    blocks, heap = growth[name]
    assert blocks <= MAX_BLOCKS, f"{name}: {blocks} more allocated blocks"
    assert heap <= MAX_HEAP_BYTES, f"{name}: {heap} more bytes on the native heap"


def test_the_measurement_sees_a_leak():
    # The same measurement catches a leak of one small object per call.
    kept = []
    gc.collect()
    blocks, heap = sys.getallocatedblocks(), heap_bytes()
    for _ in range(REPEATS):
        kept.append(np.empty(1))
    gc.collect()
    assert sys.getallocatedblocks() - blocks > MAX_BLOCKS
    assert heap_bytes() - heap > MAX_HEAP_BYTES


SHORT_MARGINAL_SCRIPT = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from tavro.solvers.transport import solve_transport
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for cost in (np.zeros((10**8, 0)), np.zeros((10**4, 10**4, 0))):
        try:
            solve_transport(cost, [], [])
        except ValueError:
            pass
        else:
            sys.exit("no error")
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
""")


def test_an_empty_input_with_a_huge_extent_fails_before_taking_memory():
    # A cost matrix of shape (10**8, 0) holds nothing; its (short) marginals and
    # a 3-d input are refused by their shapes before memory is taken for them
    # (once 800 MB at a time).
    done = subprocess.run([sys.executable, "-c", SHORT_MARGINAL_SCRIPT], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert int(done.stdout) < 100_000_000
