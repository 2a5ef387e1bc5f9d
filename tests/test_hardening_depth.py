"""Deep circuits: chains of depth 100,000 are answered by every query on both
paths, on the main thread and on a thread with a small stack, and building,
compiling and dropping them does not overflow the native stack either."""

import contextvars
import decimal
import functools
import json
import math
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import strategies as S
from tavro.circuit import Circuit
from tavro.metrics import PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import dru, morv

DEPTH = 100_000
P_TABLE, Q_TABLE = (0.3, 0.7), (0.6, 0.4)
SHAPES = ["product", "alternating", "diamond"]  # alternating has the sum levels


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


def run_all(a, b):
    """{query name: [(value, bottom leaf gradients) on object graphs, the same
    on compiled circuits]}. The gradients kept are those of the leaves at the
    bottom of the chains: both for the expectation, which differentiates both
    circuits; that of b for the other pairwise queries; that of a for a single
    circuit. (Whole results are dropped at once: 100,000 gradient arrays per
    call slow every later garbage collection down.)"""
    ca, cb = a.compile(), b.compile()
    leaf_a, leaf_b = ca.node_ids[0], cb.node_ids[0]
    out = {}
    for q in S.QUERIES:
        forms = [(a, b)] + ([(ca, cb)] if q.compiled else [])
        out[q.name] = []
        for operands in forms:
            result = q(*operands[:q.arity])
            grads = []
            if q.name.endswith("_and_grad"):
                _, *bundles = result
                keys = [leaf_a, leaf_b] if len(bundles) == 2 else [(leaf_a, leaf_b)[q.arity - 1]]
                grads = [bundle.cat_grads[int(key)].tolist() for bundle, key in zip(bundles, keys)]
            out[q.name].append((S.value_of(result), grads))
    return out


def values(results):
    """{query name: [value per path]} of run_all's results."""
    return {name: [value for value, _ in per_path] for name, per_path in results.items()}


@functools.cache
def chains(shape, depth=DEPTH):
    """A pair of chains of one shape."""
    return chain(depth, shape), chain(depth, shape, Q_TABLE, base=depth + 1)


@functools.cache
def results_on(shape, depth=DEPTH):
    """run_all on the chains of one shape, shared by the tests (building and
    querying 200,000 nodes takes a while)."""
    out = run_all(*chains(shape, depth))
    chains.cache_clear()
    return out


@pytest.mark.parametrize("shape", SHAPES)
def test_every_query_answers_a_deep_chain(shape):
    # Every chain carries weight 1 above its leaf: it has the value of a short one.
    short = values(results_on(shape, 2))
    for name, per_path in values(results_on(shape)).items():
        assert all(v == per_path[0] for v in per_path), (name, per_path)
        if isinstance(per_path[0], list):  # a coupling circuit: one node per pair it couples
            assert len(per_path[0]) > DEPTH, name
        else:
            assert per_path[0] == pytest.approx(short[name][0], rel=1e-9), name


@pytest.mark.parametrize("shape", SHAPES)
def test_gradients_reach_the_bottom_of_a_deep_chain(shape):
    short = results_on(shape, 2)
    for name, per_path in results_on(shape).items():
        expected = short[name][0][1]
        for _, grads in per_path:
            assert len(grads) == len(expected)
            for got, want in zip(grads, expected):
                np.testing.assert_allclose(got, want, rtol=1e-9, err_msg=name)


def test_deep_chains_are_built_compiled_and_dropped():
    c = chain(DEPTH, "alternating")
    assert len(c.nodes()) == DEPTH + 1
    c.root.propagate_scope()
    assert c.root.scope_as_list() == [0]
    g = c.compile()
    assert g.n_nodes == DEPTH + 1 and g.root_index == DEPTH
    del c, g  # freeing the chain must not recurse once per level either


def run_on_small_stack(work):
    """Runs work() on a new thread with a 256 KiB stack and waits for it."""
    worker = threading.Thread(target=work)
    previous = threading.stack_size(256 * 1024)  # read when the thread starts
    try:
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join()


SMALL_STACK_SCRIPT = textwrap.dedent("""
    import json, sys
    sys.path[:0] = {paths!r}
    from test_hardening_depth import chain, run_all, run_on_small_stack, values, DEPTH, Q_TABLE

    results = {{}}

    def work():
        for shape in {shapes!r}:
            a, b = chain(DEPTH, shape), chain(DEPTH, shape, Q_TABLE, base=DEPTH + 1)
            results[shape] = values(run_all(a, b))
            del a, b

    run_on_small_stack(work)
    print(json.dumps(results))
""")


def test_deep_chains_on_a_thread_with_a_small_stack():
    shapes = ["diamond"]
    here = os.path.dirname(os.path.abspath(__file__))
    code = SMALL_STACK_SCRIPT.format(paths=[here, *sys.path], shapes=shapes)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout)
    for shape in shapes:
        # Through JSON as the child's results came: tuples become lists.
        assert results[shape] == json.loads(json.dumps(values(results_on(shape))))


CALLER_VAR = contextvars.ContextVar("caller_var", default="unset")


class ContextReading(PNormMetric):
    """Notes the context its overrides run in, then divides by zero."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def note(self):
        self.seen.append((CALLER_VAR.get(), decimal.getcontext().prec))
        np.divide(1.0, 0.0)

    def pairwise(self, var, n):
        self.note()
        return super().pairwise(var, n)

    def cross(self, var_a, var_b, n, m):
        self.note()
        return super().cross(var_a, var_b, n, m)


@pytest.mark.parametrize("query", [
    lambda a, b, metric: dru.dru_distance(a, b, metric=metric),
    lambda a, b, metric: morv.morv_crossterm(a, b, metric1=metric, metric2=metric)],
    ids=["dru", "morv"])
def test_metrics_deep_in_a_circuit_see_the_callers_context(query):
    # On a thread with a small stack the recursion goes on on a fresh native
    # stack from the first level, as it does past some 15,000 levels on the
    # main thread; the metric used to lose numpy's error state, decimal's
    # context and every other context variable there.
    a, b = chain(20, "alternating"), chain(20, "alternating", Q_TABLE, base=100)
    metric, outcome = ContextReading(), []

    def work():
        CALLER_VAR.set("caller")
        decimal.getcontext().prec = 7
        with np.errstate(divide="raise"):
            try:
                query(a, b, metric)
            except FloatingPointError:
                outcome.append("raised")

    run_on_small_stack(work)
    assert outcome == ["raised"] and metric.seen == [("caller", 7)]


def test_dropping_a_circuit_keeps_what_is_shared_and_finalisers_see_their_children():
    seen = []

    class Watched(SumNode):
        def __del__(self):
            seen.append(self.num_children())

    shared = CategoricalInputNode(0, 0, [0.5, 0.5])
    node = shared
    for i in range(1, DEPTH):
        node = SumNode(i, [node, shared], [0.5, 0.5])
    root = Watched(DEPTH, [node], [1.0])
    kept = node.child_at(0)
    del node, root
    assert seen == [1]
    levels = 0
    while isinstance(kept, SumNode):  # the part still referenced stays whole
        assert kept.child_at(1) is shared
        kept, levels = kept.child_at(0), levels + 1
    assert kept is shared and levels == DEPTH - 2
