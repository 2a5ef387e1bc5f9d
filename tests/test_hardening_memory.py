"""Memory of wide products: a product pair's recorded pass keeps one tape index
per matched child pair, not one per cell of the n x m grid, on object graphs as
on compiled circuits. The peak resident size a gradient call adds is measured in
a fresh interpreter for each path (ru_maxrss; tracemalloc does not see native
allocations).

Running out of memory on a fresh thread, or while a deep descent grows the main
thread's stack, raises MemoryError and never ends the process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

WIDTH = 10_000   # an n x m grid of tape indices would take 800 MB
MAX_RATIO = 10   # object graphs against compiled circuits (measured: below 4)

QUERIES = {"exp": "E.exp_query_and_grad", "log": "E.log_exp_query_and_grad",
           "dru": "dru.dru_distance_and_grad"}

SCRIPT = """
import json, resource
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode
from tavro.queries import dru
from tavro.queries import expectation as E

def wide_product(base, n):
    return ProductNode(base, [CategoricalInputNode(base + 1 + v, v, [0.3, 0.7]) for v in range(n)])

def operands(base, n):
    a, b = wide_product(base, n), wide_product(base + 10**6, n)
    return (Circuit(a).compile(), Circuit(b).compile()) if {compiled} else (a, b)

query = {query}
query(*operands(5 * 10**6, 10))  # first-call allocations are not counted
a, b = operands(0, {width})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
query(a, b)
print(json.dumps(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before))
"""


def peak_growth(query, compiled):
    script = textwrap.dedent(SCRIPT.format(query=QUERIES[query], compiled=compiled, width=WIDTH))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return max(json.loads(proc.stdout), 1)


@pytest.mark.parametrize("query", sorted(QUERIES))
def test_wide_product_pair_takes_memory_linear_in_its_children(query):
    ratio = peak_growth(query, False) / peak_growth(query, True)
    assert ratio < MAX_RATIO, f"object graphs took {ratio:.0f} times the memory of compiled circuits"



# A deep compiled chain queried on a fresh thread under address-space limits
# that let the call start but run out on the way: its first C++ exception then
# comes with no memory left for the runtime's per-thread exception state, which
# must not end the process.
OUT_OF_MEMORY_SCRIPT = """
import resource, threading
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, SumNode
from tavro.queries import dru, morv, zand
from tavro.queries import expectation as E

node = CategoricalInputNode(0, 0, [0.3, 0.7])
for i in range(1, 40_001):
    node = SumNode(i, [node], [1.0])
c = Circuit(node).compile()
outcomes = []

def query():
    try:
        outcomes.append(repr({call}))
    except MemoryError:
        outcomes.append("MemoryError")

for extra_mb in range(20, 92, 6):
    size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + extra_mb * 2**20, resource.RLIM_INFINITY))
    thread = threading.Thread(target=query)
    thread.start()
    thread.join()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
outcomes.append(repr({call}))  # with memory again
print("|".join(outcomes))
"""


@pytest.mark.skipif(os.environ.get("TAVRO_SANITIZED") == "1",
                    reason="the sanitizer runtime cannot work under an address-space limit")
@pytest.mark.parametrize("call", ["E.exp_query_and_grad(c, c)[0]", "dru.dru_distance_and_grad(c, c)[0]",
                                  "zand.expected_squared_distance_and_grad(c)[0]",
                                  "morv.morv_crossterm_and_grad(c, c)[0]"])
def test_a_threads_first_error_when_memory_has_run_out(call):
    proc = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT.format(call=call)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    *outcomes, unlimited = proc.stdout.strip().split("|")
    assert len(outcomes) == 12
    assert all(o in ("MemoryError", unlimited) for o in outcomes)


# A deep object-graph chain queried on the main thread, with only a few MB of
# address space left: the descent needs more of the main stack than is mapped,
# and the kernel cannot map more.
MAIN_STACK_SCRIPT = """
import resource
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, SumNode
from tavro.queries import dru, morv
from tavro.queries import expectation as E

node = CategoricalInputNode(0, 0, [0.3, 0.7])
for i in range(1, 20_001):
    node = SumNode(i, [node], [1.0])
c = Circuit(node)
size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + {extra_mb} * 2**20, resource.RLIM_INFINITY))
try:
    outcome = repr({call})
except MemoryError:
    outcome = "MemoryError"
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(outcome, repr({call}))
"""


@pytest.mark.skipif(os.environ.get("TAVRO_SANITIZED") == "1",
                    reason="the sanitizer runtime cannot work under an address-space limit")
@pytest.mark.parametrize("extra_mb", [1, 3, 5])
@pytest.mark.parametrize("call", ["E.exp_query(c, c)", "dru.dru_distance(c, c)",
                                  "morv.morv_crossterm(c, c)"])
def test_a_deep_descent_on_the_main_thread_when_memory_has_run_out(call, extra_mb):
    proc = subprocess.run(
        [sys.executable, "-c", MAIN_STACK_SCRIPT.format(call=call, extra_mb=extra_mb)],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    limited, unlimited = proc.stdout.split()
    assert limited in ("MemoryError", unlimited)


# Gradient arrays made while little memory is left: each one either comes out
# or the call raises MemoryError.
PACKAGING_SCRIPT = """
import resource
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, SumNode
from tavro.queries import zand

node = CategoricalInputNode(0, 0, [0.3, 0.7])
for i in range(1, 20_001):
    node = SumNode(i, [node], [1.0])
c = Circuit(node)
unlimited = repr({call})
outcomes = []
for step in range(2, 33):
    size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + step * 2**19, resource.RLIM_INFINITY))
    try:
        outcomes.append(repr({call}))
    except MemoryError:
        outcomes.append("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(unlimited, *outcomes)
"""


@pytest.mark.skipif(os.environ.get("TAVRO_SANITIZED") == "1",
                    reason="the sanitizer runtime cannot work under an address-space limit")
def test_gradient_arrays_when_memory_has_run_out():
    call = "zand.expected_squared_distance_and_grad(c)[0]"
    proc = subprocess.run([sys.executable, "-c", PACKAGING_SCRIPT.format(call=call)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    unlimited, *outcomes = proc.stdout.split()
    assert len(outcomes) == 31
    assert all(o in ("MemoryError", unlimited) for o in outcomes)


# Dropping circuits while no memory is left: freeing nodes needs no allocation,
# and a coupling build that runs out of memory raises MemoryError after freeing
# what it had built.
FREEING_SCRIPT = """
import resource
import numpy as np
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import morv

def limit(extra_bytes):
    size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + extra_bytes, resource.RLIM_INFINITY))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

leaves = [CategoricalInputNode(i, 0, [0.5, 0.5]) for i in range(10**6)]
root = SumNode(10**7, leaves, [1.0] * len(leaves))
limit(0)
del root
unlimit()

def mixture(base, k, seed):
    rng = np.random.default_rng(seed)
    parts = [ProductNode(base + 3 * c, [CategoricalInputNode(base + 3 * c + 1, 0, rng.dirichlet([1] * 3)),
                                        CategoricalInputNode(base + 3 * c + 2, 1, rng.dirichlet([1] * 3))])
             for c in range(k)]
    return SumNode(base + 3 * k, parts, list(rng.dirichlet([1] * k)))

a, b = mixture(0, 300, 1), mixture(10**5, 300, 2)
outcomes = []
for step in range(0, 40):
    limit(step * 2**17)
    try:
        morv.morv_coupling_circuit(a, b)
        outcomes.append("built")
    except MemoryError:
        outcomes.append("MemoryError")
    unlimit()
print(*outcomes)
"""


@pytest.mark.skipif(os.environ.get("TAVRO_SANITIZED") == "1",
                    reason="the sanitizer runtime cannot work under an address-space limit")
def test_circuits_are_freed_when_memory_has_run_out():
    proc = subprocess.run([sys.executable, "-c", FREEING_SCRIPT], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    outcomes = proc.stdout.split()
    assert len(outcomes) == 40 and set(outcomes) <= {"MemoryError", "built"}
