"""Compiled circuits (tavro._graph): flat arrays, the flat matcher, deep and leak checks."""

import ctypes
import gc
import itertools
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import tavro
from strategies import disjoint
from tavro._graph import CompiledCircuit, match_prod_children_flat
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries._engine import match_prod_children

PACKAGE_PARENT = str(Path(tavro.__file__).resolve().parent.parent)


def random_dag(seed, n_internal=40):
    """A random DAG of sums and products over shared sub-circuits (not necessarily valid
    as a distribution: the compiler only lays the graph out)."""
    rng = np.random.default_rng(seed)
    ids = itertools.count(1)
    pool = []
    for _ in range(6):
        table = rng.random(int(rng.integers(1, 5)))
        table[rng.random(table.size) < 0.25] = 0.0
        pool.append(CategoricalInputNode(next(ids), int(rng.integers(4)), table))
    for _ in range(n_internal):
        k = int(rng.integers(1, 4))
        kids = [pool[int(i)] for i in rng.integers(len(pool), size=k)]
        if rng.random() < 0.5:
            w = rng.random(k)
            w[rng.random(k) < 0.2] = 0.0
            pool.append(SumNode(next(ids), kids, w))
        else:
            pool.append(ProductNode(next(ids), disjoint(kids)))  # no shared variable
    return SumNode(next(ids), pool[-5:], np.ones(5))



def reachable(root):
    seen, stack = {}, [root]
    while stack:
        node = stack.pop()
        if id(node) not in seen:
            seen[id(node)] = node
            if node.node_kind != 2:
                stack.extend(node.children())
    return seen


def safe_log(x):
    return math.log(x) if x > 0 else -math.inf


def check_layout(root, cc):
    """Every documented invariant of the flat arrays, read back against the nodes."""
    n = cc.n_nodes
    nodes = reachable(root)
    objs = cc.node_objs
    assert isinstance(objs, tuple) and len(objs) == n == len(nodes)
    assert {id(o) for o in objs} == set(nodes)  # each node once: shared nodes share an index
    index = {id(o): k for k, o in enumerate(objs)}
    assert cc.root_index == n - 1 and objs[cc.root_index] is root
    assert len(cc.child_off) == len(cc.leaf_pmf_off) == n + 1
    assert cc.child_off[0] == 0 and cc.child_off[-1] == len(cc.children_flat)
    assert cc.leaf_pmf_off[0] == 0 and cc.leaf_pmf_off[-1] == len(cc.leaf_pmf_flat)
    assert len(cc.sum_w_flat) == len(cc.sum_logw_flat) == len(cc.children_flat)
    assert len(cc.leaf_logpmf_flat) == len(cc.leaf_pmf_flat)
    for k, node in enumerate(objs):
        assert cc.kinds[k] == node.node_kind and cc.node_ids[k] == node.id
        lo, hi = cc.child_off[k], cc.child_off[k + 1]
        plo, phi = cc.leaf_pmf_off[k], cc.leaf_pmf_off[k + 1]
        if node.node_kind == 2:
            table = [node.pmf_at(v) for v in range(node.support_size())]
            assert hi == lo and phi - plo == cc.leaf_card[k] == len(table)
            assert cc.leaf_var[k] == node.scope_var_c()
            assert list(cc.leaf_pmf_flat[plo:phi]) == table
            assert list(cc.leaf_logpmf_flat[plo:phi]) == [safe_log(p) for p in table]
            continue
        assert phi == plo
        kids = list(cc.children_flat[lo:hi])
        assert kids == [index[id(c)] for c in node.children()]
        assert all(c < k for c in kids)  # children before parents
        if node.node_kind == 0:
            w = node.parameters_list()
            assert list(cc.sum_w_flat[lo:hi]) == w
            assert list(cc.sum_logw_flat[lo:hi]) == [safe_log(x) for x in w]


@pytest.mark.parametrize("seed", range(8))
def test_random_dags_are_laid_out_faithfully(seed):
    root = random_dag(seed)
    check_layout(root, CompiledCircuit(root))


def test_hand_made_circuit():
    a = CategoricalInputNode(10, 0, [0.25, 0.0, 0.75])
    b = CategoricalInputNode(20, 1, [1.0, 0.0])
    p = ProductNode(30, [a, b])
    q = ProductNode(40, [b, a])
    s = SumNode(50, [p, q, p], [0.5, 0.0, 0.5])
    cc = CompiledCircuit(s)
    check_layout(s, cc)
    assert cc.n_nodes == 5
    assert list(cc.node_ids) == [10, 20, 30, 40, 50]
    assert list(cc.kinds) == [2, 2, 1, 1, 0]
    assert list(cc.children_flat) == [0, 1, 1, 0, 2, 3, 2]
    assert list(cc.child_off) == [0, 0, 0, 2, 4, 7]
    assert list(cc.leaf_pmf_off) == [0, 3, 5, 5, 5, 5]
    assert list(cc.leaf_var) == [0, 1, -1, -1, -1]
    assert list(cc.leaf_card) == [3, 2, 0, 0, 0]
    assert cc.leaf_logpmf_flat[1] == cc.leaf_logpmf_flat[4] == cc.sum_logw_flat[5] == -np.inf


def test_logs_of_zero_negative_and_nan_are_minus_infinity():
    odd = [0.0, -0.0, -3.0, float("nan"), 2.0, float("inf"), 5e-324]
    leaf = CategoricalInputNode(1, 0, odd)
    s = SumNode(2, [leaf] * len(odd), odd)
    cc = CompiledCircuit(s)
    expected = [-np.inf, -np.inf, -np.inf, -np.inf, math.log(2.0), np.inf, math.log(5e-324)]
    assert list(cc.leaf_logpmf_flat) == expected
    assert list(cc.sum_logw_flat) == expected
    np.testing.assert_array_equal(cc.leaf_pmf_flat, odd)  # stored as given, NaN included


def test_array_types_and_read_only_views():
    cc = CompiledCircuit(random_dag(0))
    dtypes = {"kinds": np.int32, "child_off": np.uint32, "children_flat": np.uint32,
              "sum_w_flat": np.float64, "sum_logw_flat": np.float64, "leaf_var": np.int32,
              "leaf_card": np.int32, "leaf_pmf_off": np.uint32, "leaf_pmf_flat": np.float64,
              "leaf_logpmf_flat": np.float64, "node_ids": np.uint32}
    for name, dtype in dtypes.items():
        arr = getattr(cc, name)
        assert arr.dtype == dtype and arr.ndim == 1 and arr.flags.c_contiguous, name
        assert not arr.flags.writeable, name
        with pytest.raises(ValueError):
            arr[:1] = 0
    for name in ("n_nodes", "root_index", "node_objs", "kinds"):
        with pytest.raises(AttributeError):
            setattr(cc, name, 0)


def test_arrays_keep_the_compiled_circuit_alive():
    root = random_dag(1)
    cc = CompiledCircuit(root)
    kinds, expected = cc.kinds, cc.kinds.copy()
    del cc
    gc.collect()
    np.testing.assert_array_equal(kinds, expected)


def test_a_lone_leaf_and_an_empty_product():
    leaf = CategoricalInputNode(4, 2, [1.0])
    cc = CompiledCircuit(leaf)
    assert (cc.n_nodes, cc.root_index, list(cc.node_ids)) == (1, 0, [4])
    assert len(cc.children_flat) == 0 and list(cc.child_off) == [0, 0]
    empty = CompiledCircuit(ProductNode(5, []))
    assert empty.n_nodes == 1 and len(empty.leaf_pmf_flat) == 0 and len(empty.sum_w_flat) == 0


def test_every_way_to_compile_gives_the_same_arrays():
    root = random_dag(2)
    a, b, c = CompiledCircuit(root), CompiledCircuit(Circuit(root)), Circuit(root).compile()
    for name in ("kinds", "child_off", "children_flat", "sum_w_flat", "leaf_pmf_flat",
                 "leaf_pmf_off", "node_ids"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
        np.testing.assert_array_equal(getattr(a, name), getattr(c, name))
    assert a.node_objs == b.node_objs == c.node_objs


def test_compiling_copies_weights_and_tables():
    leaf = CategoricalInputNode(1, 0, [0.5, 0.5])
    s = SumNode(2, [leaf, leaf], [0.1, 0.9])
    cc = CompiledCircuit(s)
    s.set_parameters_list([0.7, 0.3])
    assert list(cc.sum_w_flat) == [0.1, 0.9]


def test_queries_on_compiled_circuits_answer_from_the_snapshot():
    from tavro.queries import dru, expectation, morv, zand
    a = SumNode(1, [CategoricalInputNode(2, 0, [0.5, 0.5]), CategoricalInputNode(3, 0, [0.2, 0.8])],
                [0.5, 0.5])
    b = SumNode(11, [CategoricalInputNode(12, 0, [0.3, 0.7]),
                     CategoricalInputNode(13, 0, [0.9, 0.1])], [0.4, 0.6])
    ga, gb = CompiledCircuit(a), CompiledCircuit(b)
    queries = [expectation.exp_query, expectation.log_exp_query, dru.dru_distance,
               lambda x, y: zand.expected_squared_distance(y)]
    before, crossterm_before = [q(ga, gb) for q in queries], morv.morv_crossterm(ga, gb)
    b.set_parameters_list([0.9, 0.1])
    assert [q(ga, gb) for q in queries] == before
    # The cross-term values its pairs on the compiled circuits' node objects.
    assert morv.morv_crossterm(ga, gb) == morv.morv_crossterm(a, b) != crossterm_before


@pytest.mark.parametrize("operand", [None, 3, "circuit", [], object()])
def test_compiling_something_else_is_a_type_error(operand):
    with pytest.raises(TypeError):
        CompiledCircuit(operand)


def test_compiling_a_compiled_circuit_is_a_type_error():
    cc = CompiledCircuit(CategoricalInputNode(1, 0, [1.0]))
    with pytest.raises(TypeError, match="expected a Circuit or CircuitNode"):
        CompiledCircuit(cc)


def test_compiling_refuses_two_nodes_with_one_id():
    a = CategoricalInputNode(1, 0, [1.0])
    b = CategoricalInputNode(1, 1, [1.0])
    with pytest.raises(ValueError, match="share the id 1"):
        CompiledCircuit(ProductNode(2, [a, b]))


def test_a_compiled_circuit_without_nodes_cannot_be_built_or_read():
    with pytest.raises(TypeError):
        CompiledCircuit()
    bare = CompiledCircuit.__new__(CompiledCircuit)  # never initialised
    with pytest.warns(RuntimeWarning, match="uninitialized"):
        for name in ("kinds", "child_off", "node_ids", "node_objs", "n_nodes", "root_index"):
            with pytest.raises(TypeError):
                getattr(bare, name)
        with pytest.raises(TypeError):
            CompiledCircuit(bare)
    del bare


def test_repr():
    assert repr(CompiledCircuit(ProductNode(1, []))) == "CompiledCircuit(n_nodes=1)"


# ---------------------------------------------------------------------------
# The flat matcher


def product_pair(seed):
    """Two product nodes whose children are the same leaves and sub-products, shuffled."""
    rng = np.random.default_rng(seed)
    ids = itertools.count(1)
    n = int(rng.integers(1, 7))
    variables = rng.permutation(12).tolist()  # the children cover disjoint variables
    sizes = rng.integers(1, 3, size=n).tolist()
    scopes = [sorted(variables[sum(sizes[:i]):sum(sizes[:i + 1])]) for i in range(n)]

    def child(scope):
        leaves = [CategoricalInputNode(next(ids), v, [0.5, 0.5]) for v in scope]
        return leaves[0] if len(leaves) == 1 else ProductNode(next(ids), leaves)

    perm = rng.permutation(n)
    P = ProductNode(next(ids), [child(s) for s in scopes])
    Q = ProductNode(next(ids), [child(scopes[j]) for j in perm])
    return P, Q


@pytest.mark.parametrize("seed", range(12))
def test_flat_matcher_agrees_with_the_object_matcher(seed):
    P, Q = product_pair(seed)
    g0, g1 = CompiledCircuit(P), CompiledCircuit(Q)
    expected = match_prod_children(P, Q, "expectation")
    assert match_prod_children_flat(g0, g0.root_index, g1, g1.root_index, "expectation") == \
        expected
    row, col = expected
    assert row == list(range(P.num_children()))
    assert [Q.child_at(j).scope for j in col] == [c.scope for c in P.children()]


def test_flat_matcher_reads_the_scopes_recorded_at_compile_time():
    a, b = CategoricalInputNode(1, 0, [1.0]), CategoricalInputNode(2, 1, [1.0])
    c, d = CategoricalInputNode(3, 1, [1.0]), CategoricalInputNode(4, 0, [1.0])
    P, Q = ProductNode(5, [a, b]), ProductNode(6, [c, d])
    g0, g1 = CompiledCircuit(P), CompiledCircuit(Q)
    c.set_scope_from_iterable([0])
    d.set_scope_from_iterable([1])
    assert match_prod_children(P, Q, "x") == ([0, 1], [0, 1])
    assert match_prod_children_flat(g0, 2, g1, 2, "x") == ([0, 1], [1, 0])


@pytest.mark.parametrize("label", ["expectation", "DRU"])
def test_flat_matcher_refuses_with_the_label(label):
    a, b = CategoricalInputNode(1, 0, [1.0]), CategoricalInputNode(2, 1, [1.0])
    c = CategoricalInputNode(3, 2, [1.0])
    g0 = CompiledCircuit(ProductNode(4, [a, b]))
    for other in (ProductNode(5, [a]), ProductNode(5, [a, c]), ProductNode(5, [c, b, a])):
        g1 = CompiledCircuit(other)
        with pytest.raises(ValueError, match=f"^{label} incompatible: "):
            match_prod_children_flat(g0, g0.root_index, g1, g1.root_index, label)


def test_flat_matcher_checks_its_indices():
    cc = CompiledCircuit(random_dag(3))
    prod = int(np.flatnonzero(np.asarray(cc.kinds) == 1)[0])
    other = int(np.flatnonzero(np.asarray(cc.kinds) != 1)[0])
    with pytest.raises(IndexError):
        match_prod_children_flat(cc, cc.n_nodes, cc, prod, "x")
    with pytest.raises(ValueError, match="not a product node"):
        match_prod_children_flat(cc, prod, cc, other, "x")
    with pytest.raises(TypeError):
        match_prod_children_flat(cc, -1, cc, prod, "x")
    with pytest.raises(TypeError):
        match_prod_children_flat(None, 0, cc, prod, "x")


# ---------------------------------------------------------------------------
# Deep circuits and leaks

DEEP_SCRIPT = """
import numpy as np
from tavro.nodes import CategoricalInputNode, SumNode, ProductNode
from tavro.circuit import Circuit
from tavro._graph import CompiledCircuit

DEPTH = 200_000
node = CategoricalInputNode(0, 0, [0.5, 0.5])
for i in range(1, DEPTH):
    node = SumNode(i, [node], [1.0]) if i % 2 else ProductNode(i, [node])
cc = Circuit(node).compile()
assert cc.n_nodes == DEPTH and cc.root_index == DEPTH - 1
assert (np.asarray(cc.children_flat) == np.arange(DEPTH - 1)).all()
assert (np.asarray(cc.node_ids) == np.arange(DEPTH)).all()
if DROP_NODES_FIRST:
    del node      # the compiled circuit is now the last owner of the chain
    del cc
else:
    del cc
    del node
print("ok")
"""


@pytest.mark.parametrize("drop_nodes_first", [True, False])
def test_deep_chain_compiles_and_is_released(drop_nodes_first):
    script = f"DROP_NODES_FIRST = {drop_nodes_first}\n" + textwrap.dedent(DEEP_SCRIPT)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": PACKAGE_PARENT}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok" and "leaked" not in proc.stderr


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def native_bytes_in_use():
    """Bytes held through malloc (C++ allocations included), or None off glibc."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = _Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def build_compile_drop(rounds):
    for seed in range(rounds):
        root = random_dag(seed)
        cc = Circuit(root).compile()
        float(cc.sum_w_flat.sum() + cc.leaf_logpmf_flat[0])
        root.propagate_scope()
        P, Q = product_pair(seed)
        g0, g1 = CompiledCircuit(P), CompiledCircuit(Q)
        match_prod_children_flat(g0, g0.root_index, g1, g1.root_index, "expectation")
        with pytest.raises(ValueError):
            SumNode(1, [root], [1.0, 2.0])


def test_building_and_dropping_circuits_does_not_leak():
    build_compile_drop(30)  # warm caches and free lists
    gc.collect()
    blocks, native = sys.getallocatedblocks(), native_bytes_in_use()
    for _ in range(10):
        build_compile_drop(30)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 500
    if native is not None:
        # 300 circuits of ~50 nodes: a leak of even a few bytes per node would show.
        assert native_bytes_in_use() - native < 64 * 1024


def test_compiling_keeps_reference_counts_balanced():
    root = random_dag(4)
    nodes = list(reachable(root).values())
    before = [sys.getrefcount(n) for n in nodes]
    for _ in range(20):
        cc = CompiledCircuit(Circuit(root))
        cc.node_objs, cc.kinds, cc.leaf_pmf_flat
        del cc
    gc.collect()
    assert [sys.getrefcount(n) for n in nodes] == before


LEAK_SCRIPT = """
from tavro.nodes import CategoricalInputNode, SumNode, ProductNode
from tavro.circuit import Circuit
from tavro._graph import CompiledCircuit, match_prod_children_flat
from tavro.grad import GradBundle, grad_arr
from tavro.queries._engine import CoupleContext, match_prod_children

a = CategoricalInputNode(1, 0, [0.5, 0.5])
b = CategoricalInputNode(2, 1, [0.5, 0.5])
p = ProductNode(3, [a, b])
s = SumNode(4, [p, p], [0.5, 0.5])
cc = Circuit(s).compile()
views = [cc.kinds, cc.sum_w_flat, cc.node_objs]
match_prod_children(p, p, "x")
match_prod_children_flat(cc, 2, cc, 2, "x")
ctx = CoupleContext()
ctx.memo_put(a, b, 1.0)
arr = ctx.sum_grad_arr(0, s, 2)
grads = ctx.sum_grads0
bundle = GradBundle()
bundle.sum_grads = {}
grad_arr(bundle.sum_grads, 4, 2)
"""


def test_nothing_is_left_alive_at_exit():
    """nanobind reports instances still alive at interpreter exit."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(LEAK_SCRIPT)],
                          capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": PACKAGE_PARENT}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "leaked" not in proc.stderr, proc.stderr
