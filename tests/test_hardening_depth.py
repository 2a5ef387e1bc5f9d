"""Deep circuits: chains of depth 100,000 are answered by every query on both
paths, on the main thread and on a thread with a small stack, and building,
compiling and dropping them does not overflow the native stack either."""

import json
import math
import os
import subprocess
import sys
import textwrap

import pytest

import strategies as S
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode

DEPTH = 100_000
P_TABLE, Q_TABLE = (0.3, 0.7), (0.6, 0.4)
SHAPES = ["sum", "product", "alternating", "diamond"]


def chain(depth, shape, table=P_TABLE, base=0):
    """A chain of `depth` internal nodes above one leaf over variable 0.

    sum: one-child sums of weight 1; product: one-child products; alternating:
    both in turn; diamond: sums whose two children are the same node (weights
    0.25 and 0.75), a DAG with 2**depth paths that only memoisation makes cheap.
    """
    node = CategoricalInputNode(base, 0, list(table))
    for i in range(1, depth + 1):
        kind = shape if shape != "alternating" else ("sum" if i % 2 else "product")
        if kind == "sum":
            node = SumNode(base + i, [node], [1.0])
        elif kind == "product":
            node = ProductNode(base + i, [node])
        else:
            node = SumNode(base + i, [node, node], [0.25, 0.75])
    return Circuit(node)


def expected_value(name):
    """Every chain has total weight 1 above its leaf."""
    inner = sum(p * q for p, q in zip(P_TABLE, Q_TABLE))
    return {"exp_query": inner, "exp_query_and_grad": inner,
            "log_exp_query": math.log(inner), "log_exp_query_and_grad": math.log(inner),
            # mu = nu at the leaf, and a chain passes them on unchanged
            "expected_squared_distance": 2 * P_TABLE[0] * P_TABLE[1],
            "expected_squared_distance_and_grad": 2 * P_TABLE[0] * P_TABLE[1]}[name]


def run_all(a, b):
    """{query name: [value on object graphs, value on compiled circuits]}."""
    ca, cb = a.compile(), b.compile()
    out = {}
    for name, query, compiled_too in S.PAIRWISE_QUERIES:
        out[name] = [S.value_of(query(a, b))] + ([S.value_of(query(ca, cb))] if compiled_too else [])
    for name, query, compiled_too in S.SINGLE_QUERIES:
        out[name] = [S.value_of(query(a))] + ([S.value_of(query(ca))] if compiled_too else [])
    return out


@pytest.mark.parametrize("shape", SHAPES)
def test_every_query_answers_a_deep_chain(shape):
    a, b = chain(DEPTH, shape), chain(DEPTH, shape, Q_TABLE, base=DEPTH + 1)
    for name, values in run_all(a, b).items():
        assert all(v == values[0] for v in values), (name, values)
        assert values[0] == pytest.approx(expected_value(name), rel=1e-9), name


@pytest.mark.parametrize("shape", ["sum", "diamond"])
def test_gradients_reach_the_bottom_of_a_deep_chain(shape):
    a, b = chain(DEPTH, shape), chain(DEPTH, shape, Q_TABLE, base=DEPTH + 1)
    for operands in ((a, b), (a.compile(), b.compile())):
        for name, query, _ in S.PAIRWISE_QUERIES:
            if not name.endswith("_and_grad"):
                continue
            value, g1, g2 = query(*operands)
            scale = 1.0 / math.exp(value) if name.startswith("log") else 1.0
            assert g1.cat_grads[0] == pytest.approx([q * scale for q in Q_TABLE], rel=1e-9)
            assert g2.cat_grads[DEPTH + 1] == pytest.approx([p * scale for p in P_TABLE], rel=1e-9)
    for operand in (a, a.compile()):
        for name, query, _ in S.SINGLE_QUERIES:
            if name.endswith("_and_grad"):
                _, grads = query(operand)
                # d nu / d p_a = 2 sum_b D[a, b] p_b with D = |a - b|.
                assert grads.cat_grads[0] == pytest.approx([2 * P_TABLE[1], 2 * P_TABLE[0]])


def test_deep_chains_are_built_compiled_and_dropped():
    c = chain(DEPTH, "alternating")
    assert len(c.nodes()) == DEPTH + 1
    c.root.propagate_scope()
    assert c.root.scope_as_list() == [0]
    g = c.compile()
    assert g.n_nodes == DEPTH + 1 and g.root_index == DEPTH
    del c, g  # freeing the chain must not recurse once per level either


SMALL_STACK_SCRIPT = textwrap.dedent("""
    import json, sys, threading
    sys.path[:0] = {paths!r}
    from test_hardening_depth import chain, run_all, DEPTH, Q_TABLE

    results = {{}}

    def work():
        for shape in {shapes!r}:
            a, b = chain(DEPTH, shape), chain(DEPTH, shape, Q_TABLE, base=DEPTH + 1)
            results[shape] = run_all(a, b)
            del a, b

    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=work)
    finally:
        threading.stack_size(previous)
    worker.start()
    worker.join()
    print(json.dumps(results))
""")


def test_deep_chains_on_a_thread_with_a_small_stack():
    shapes = ["alternating", "diamond"]
    here = os.path.dirname(os.path.abspath(__file__))
    code = SMALL_STACK_SCRIPT.format(paths=[here, *sys.path], shapes=shapes)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout)
    for shape in shapes:
        a, b = chain(DEPTH, shape), chain(DEPTH, shape, Q_TABLE, base=DEPTH + 1)
        assert results[shape] == run_all(a, b)
