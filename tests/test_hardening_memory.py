"""Memory of wide products: a product pair's recorded pass keeps one tape index
per matched child pair, not one per cell of the n x m grid, on object graphs as
on compiled circuits.

The peak resident size a gradient call adds is measured in a fresh interpreter
for each path (ru_maxrss; tracemalloc does not see native allocations)."""

import json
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

