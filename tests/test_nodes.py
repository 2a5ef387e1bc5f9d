"""Node classes of tavro.nodes and the user-level Circuit."""

import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import tavro
from tavro import nodes
from tavro.circuit import Circuit
from tavro.nodes import (
    BernoulliInputNode,
    CategoricalInputNode,
    CircuitNode,
    DiscreteLogisticInputNode,
    Evidence,
    FiniteDiscreteInputNode,
    IndicatorInputNode,
    InputNode,
    InternalNode,
    LiteralInputNode,
    ProductNode,
    RandomState,
    SumNode,
)

PACKAGE_PARENT = str(Path(tavro.__file__).resolve().parent.parent)

# ---------------------------------------------------------------------------
# Class hierarchy and method tables

HIERARCHY = [
    (CircuitNode, object),
    (InternalNode, CircuitNode),
    (SumNode, InternalNode),
    (ProductNode, InternalNode),
    (InputNode, CircuitNode),
    (FiniteDiscreteInputNode, InputNode),
    (CategoricalInputNode, FiniteDiscreteInputNode),
    (BernoulliInputNode, FiniteDiscreteInputNode),
    (IndicatorInputNode, FiniteDiscreteInputNode),
    (LiteralInputNode, FiniteDiscreteInputNode),
    (DiscreteLogisticInputNode, FiniteDiscreteInputNode),
    (Evidence, object),
    (RandomState, object),
]


@pytest.mark.parametrize("cls, base", HIERARCHY, ids=lambda c: getattr(c, "__name__", ""))
def test_hierarchy(cls, base):
    assert cls.__module__ == "tavro.nodes"
    assert cls.__bases__ == (base,)
    assert getattr(nodes, cls.__name__) is cls


# The methods each class adds to its base.
OWN_METHODS = {
    CircuitNode: ["_propagate_scope_impl", "propagate_scope", "scope_as_list",
                  "set_scope_from_iterable"],
    InternalNode: ["num_children", "child_at", "children"],
    SumNode: ["parameter_at", "parameters_list", "set_parameters_list"],
    InputNode: ["prob_c", "sample_into_c"],
    FiniteDiscreteInputNode: ["support_size", "pmf_at", "scope_var_c", "cardinality"],
}


@pytest.mark.parametrize("cls", [c for c, _ in HIERARCHY[:11]], ids=lambda c: c.__name__)
def test_methods_are_inherited_down_the_chain(cls):
    for ancestor in cls.__mro__:
        for name in OWN_METHODS.get(ancestor, []):
            assert callable(getattr(cls, name)), (cls.__name__, name)
    for name in ("id", "node_kind", "scope"):
        assert hasattr(cls, name)


@pytest.mark.parametrize("cls", [CircuitNode, InternalNode, InputNode, FiniteDiscreteInputNode])
def test_abstract_classes_cannot_be_created(cls):
    with pytest.raises(TypeError):
        cls()


# ---------------------------------------------------------------------------
# Building every node class


def logistic_table(card, loc, scale):
    cdf = lambda x: 1.0 / (1.0 + math.exp(-(x - loc) / scale))
    return [(1.0 if k == card - 1 else cdf(k + 0.5)) - (0.0 if k == 0 else cdf(k - 0.5))
            for k in range(card)]


LEAVES = [
    # (constructor, expected table, extra attributes)
    (lambda: CategoricalInputNode(7, 3, [0.2, 0.0, 0.8]), [0.2, 0.0, 0.8], {}),
    (lambda: CategoricalInputNode(7, 3, (5, 1)), [5.0, 1.0], {}),  # kept unnormalised
    (lambda: CategoricalInputNode(7, 3, np.array([0.25], np.float32)), [0.25], {}),
    (lambda: BernoulliInputNode(7, 3, 0.3), [0.7, 0.3], {"p": 0.3}),
    (lambda: IndicatorInputNode(7, 3, 2, 4), [0.0, 0.0, 1.0, 0.0], {"value": 2}),
    (lambda: IndicatorInputNode(7, 3, 1), [0.0, 1.0], {"value": 1}),
    (lambda: LiteralInputNode(7, 3), [0.0, 1.0], {"positive": True}),
    (lambda: LiteralInputNode(7, 3, False), [1.0, 0.0], {"positive": False}),
    (lambda: DiscreteLogisticInputNode(7, 3, 5, 1.5, 0.7), logistic_table(5, 1.5, 0.7),
     {"loc": 1.5, "scale": 0.7}),
    (lambda: DiscreteLogisticInputNode(7, 3, 1, 0.0, 1.0), [1.0], {}),
]


@pytest.mark.parametrize("make, table, attrs", LEAVES)
def test_leaf_classes(make, table, attrs):
    leaf = make()
    assert isinstance(leaf, FiniteDiscreteInputNode)
    assert (leaf.id, leaf.node_kind, leaf.var, leaf.scope_var_c()) == (7, 2, 3, 3)
    assert leaf.scope == {3} and leaf.scope_as_list() == [3]
    assert leaf.support_size() == leaf.cardinality() == len(table)
    assert [leaf.pmf_at(k) for k in range(len(table))] == pytest.approx(table, rel=1e-15, abs=0)
    assert [leaf.prob_c(k) for k in range(-1, len(table) + 1)] == \
        pytest.approx([0.0] + table + [0.0], rel=1e-15, abs=0)
    for name, value in attrs.items():
        assert getattr(leaf, name) == value


def test_discrete_logistic_sums_to_one():
    leaf = DiscreteLogisticInputNode(0, 0, 9, 3.2, 1.3)
    assert math.fsum(leaf.pmf_at(k) for k in range(9)) == pytest.approx(1.0, abs=1e-15)


def test_tables_and_weights_are_stored_as_given():
    odd = [0.0, -1.0, 2.5, float("inf"), 1e-300]
    leaf = CategoricalInputNode(1, 0, odd)
    assert [leaf.pmf_at(k) for k in range(5)] == odd
    s = SumNode(2, [leaf, leaf, leaf], [3.0, 0.0, -2.0])
    assert s.parameters_list() == [3.0, 0.0, -2.0]
    assert [s.parameter_at(i) for i in range(3)] == [3.0, 0.0, -2.0]
    nan_leaf = CategoricalInputNode(3, 0, [float("nan")])
    assert math.isnan(nan_leaf.pmf_at(0))


def test_sum_and_product_nodes():
    a = CategoricalInputNode(1, 0, [0.5, 0.5])
    b = CategoricalInputNode(2, 1, [0.1, 0.9])
    p = ProductNode(3, [a, b])
    s = SumNode(4, (p, p), np.array([0.25, 0.75]))  # a child may repeat
    assert (p.node_kind, s.node_kind) == (1, 0)
    assert p.num_children() == 2 and p.children() == [a, b]
    assert p.child_at(0) is a and p.child_at(1) is b
    assert s.children() == [p, p] and s.parameters_list() == [0.25, 0.75]
    s.set_parameters_list([1, 2])
    assert s.parameters_list() == [1.0, 2.0] and s.parameter_at(1) == 2.0
    with pytest.raises(ValueError, match="one weight per child"):
        s.set_parameters_list([1.0])
    assert s.parameters_list() == [1.0, 2.0]
    empty = ProductNode(5, [])
    assert empty.num_children() == 0 and empty.scope == set()
    assert SumNode(6, [], []).parameters_list() == []


def test_index_checks_of_the_python_accessors():
    a = CategoricalInputNode(1, 0, [0.5, 0.5])
    s = SumNode(2, [a], [1.0])
    for call in (lambda: s.child_at(1), lambda: s.parameter_at(1), lambda: a.pmf_at(2)):
        with pytest.raises(IndexError):
            call()
    with pytest.raises(TypeError):
        s.child_at(-1)


def test_node_ids_span_32_bits_and_are_read_only():
    top = CategoricalInputNode(2**32 - 1, 0, [1.0])
    assert top.id == 2**32 - 1
    assert CategoricalInputNode(np.uint32(9), 0, [1.0]).id == 9
    with pytest.raises(AttributeError):
        top.id = 3
    with pytest.raises(AttributeError):
        top.node_kind = 0


def test_repr_names_class_and_id():
    assert repr(ProductNode(12, [])) == "ProductNode(id=12)"


# ---------------------------------------------------------------------------
# Bad input

LEAF = CategoricalInputNode(100, 0, [1.0])

BAD_INPUT = [
    # wrong argument types
    (lambda: CategoricalInputNode(1.0, 0, [1.0]), TypeError, ""),
    (lambda: CategoricalInputNode("1", 0, [1.0]), TypeError, ""),
    (lambda: CategoricalInputNode(1, 0.5, [1.0]), TypeError, ""),
    (lambda: CategoricalInputNode(1, 0, None), TypeError, ""),
    (lambda: CategoricalInputNode(1, 0, [object()]), TypeError, ""),
    (lambda: SumNode(1, LEAF, [1.0]), TypeError, "sequence"),
    (lambda: SumNode(1, "ab", [1.0, 1.0]), TypeError, "sequence"),
    (lambda: SumNode(1, [LEAF, 3], [1.0, 1.0]), TypeError, "CircuitNode"),
    (lambda: ProductNode(1, [None]), TypeError, "CircuitNode"),
    (lambda: ProductNode(1, iter([LEAF])), TypeError, "sequence"),
    (lambda: SumNode(1, [LEAF], None), TypeError, ""),
    (lambda: BernoulliInputNode(1, 0, "p"), TypeError, ""),
    # ids of 2**32 or more, negative ids and variables
    (lambda: CategoricalInputNode(2**32, 0, [1.0]), ValueError, "node id"),
    (lambda: ProductNode(2**64, []), ValueError, "node id"),
    (lambda: SumNode(-1, [], []), ValueError, "node id"),
    (lambda: CategoricalInputNode(1, -1, [1.0]), ValueError, "var"),
    (lambda: CategoricalInputNode(1, 2**31, [1.0]), ValueError, "var"),
    # children and weights of different lengths
    (lambda: SumNode(1, [LEAF, LEAF], [1.0]), ValueError, "one weight per child"),
    (lambda: SumNode(1, [], [1.0]), ValueError, "one weight per child"),
    # tables and weight lists that are not one-dimensional
    (lambda: CategoricalInputNode(1, 0, [[0.5, 0.5]]), ValueError, "one-dimensional"),
    (lambda: CategoricalInputNode(1, 0, 0.5), ValueError, "one-dimensional"),
    (lambda: CategoricalInputNode(1, 0, np.float64(0.5)), ValueError, "one-dimensional"),
    (lambda: SumNode(1, [LEAF], [[1.0]]), ValueError, "one-dimensional"),
    (lambda: SumNode(1, [LEAF], 1.0), ValueError, "one-dimensional"),
    (lambda: SumNode(1, [], np.zeros((0, 0))), ValueError, "one-dimensional"),
    (lambda: SumNode(1, [LEAF, LEAF], [1.0, [2.0]]), ValueError, ""),
    # empty tables and impossible leaf parameters
    (lambda: CategoricalInputNode(1, 0, []), ValueError, "at least one entry"),
    (lambda: IndicatorInputNode(1, 0, 2, 2), ValueError, ""),
    (lambda: IndicatorInputNode(1, 0, -1, 2), ValueError, ""),
    (lambda: IndicatorInputNode(1, 0, 0, 0), ValueError, ""),
    (lambda: DiscreteLogisticInputNode(1, 0, 0, 0.0, 1.0), ValueError, ""),
    (lambda: DiscreteLogisticInputNode(1, 0, 3, 0.0, 0.0), ValueError, ""),
    (lambda: DiscreteLogisticInputNode(1, 0, 3, 0.0, float("nan")), ValueError, ""),
    (lambda: RandomState(-1), ValueError, ""),
    (lambda: LEAF.set_scope_from_iterable([-2]), ValueError, ""),
    (lambda: LEAF.set_scope_from_iterable(5), TypeError, ""),
]


@pytest.mark.parametrize("call, exc, fragment", BAD_INPUT)
def test_bad_input_is_refused(call, exc, fragment):
    with pytest.raises(exc, match=fragment or None):
        call()


def test_refused_constructors_release_their_arguments():
    child = CategoricalInputNode(1, 0, [1.0])
    weights = [1.0, 2.0]
    before = (sys.getrefcount(child), sys.getrefcount(weights))
    for _ in range(100):
        with pytest.raises(ValueError):
            SumNode(2, [child], weights)
        with pytest.raises(ValueError):
            ProductNode(2**32, [child])
        with pytest.raises(TypeError):
            ProductNode(2, [child, None])
    assert (sys.getrefcount(child), sys.getrefcount(weights)) == before


# ---------------------------------------------------------------------------
# Scopes


def test_scopes_are_unions_of_the_children():
    a = CategoricalInputNode(1, 2, [1.0])
    b = CategoricalInputNode(2, 0, [1.0])
    c = CategoricalInputNode(3, 5, [1.0])
    p = ProductNode(4, [a, b])
    q = ProductNode(5, [c, p])
    s = SumNode(6, [q, q], [0.5, 0.5])
    assert p.scope_as_list() == [0, 2]
    assert q.scope_as_list() == [0, 2, 5] and s.scope == {0, 2, 5}


def test_setting_a_scope_sorts_and_deduplicates():
    a = CategoricalInputNode(1, 2, [1.0])
    a.set_scope_from_iterable([7, 3, 7, 1])
    assert a.scope_as_list() == [1, 3, 7]
    a.scope = (x for x in [4, 4])
    assert a.scope == {4} and a.scope_as_list() == [4]


def test_propagate_scope_recomputes_everything_below():
    a = CategoricalInputNode(1, 0, [1.0])
    b = CategoricalInputNode(2, 1, [1.0])
    p = ProductNode(3, [a, b])
    s = SumNode(4, [p, p], [0.5, 0.5])
    top = ProductNode(5, [s, CategoricalInputNode(6, 2, [1.0])])
    for node in (a, b, p, s, top):
        node.set_scope_from_iterable([99])
    s.propagate_scope()
    assert [n.scope_as_list() for n in (a, b, p, s)] == [[0], [1], [0, 1], [0, 1]]
    assert top.scope_as_list() == [99]  # above the node: untouched
    top.propagate_scope()
    assert top.scope_as_list() == [0, 1, 2]


def test_a_product_refuses_children_that_share_a_variable():
    # exp_query on a product of two leaves of one variable used to answer 0.3536
    # where the sum over x of P(x)**2 is 0.1168: such a product is no distribution.
    a, b = CategoricalInputNode(1, 0, [0.9, 0.1]), CategoricalInputNode(2, 0, [0.3, 0.7])
    c = CategoricalInputNode(3, 1, [0.5, 0.5])
    for kids, node_id in (([a, b], 4), ([a, a], 5), ([c, ProductNode(6, [a, c])], 7),
                          ([ProductNode(8, [a, c]), SumNode(9, [b, c], [0.5, 0.5])], 10)):
        shared = min(set(kids[0].scope) & set().union(*(k.scope for k in kids[1:])))
        with pytest.raises(ValueError, match=f"^the children of product node {node_id} share "
                                             f"the variable {shared}$"):
            ProductNode(node_id, kids)
    # Scopes recomputed from the leaves' variables are checked again.
    fake = CategoricalInputNode(13, 0, [1.0])
    fake.set_scope_from_iterable([5])
    q = ProductNode(14, [a, fake])
    with pytest.raises(ValueError, match="product node 14 share the variable 0"):
        q.propagate_scope()


def test_propagate_scope_impl_recomputes_one_node():
    a = CategoricalInputNode(1, 0, [1.0])
    p = ProductNode(2, [a, CategoricalInputNode(3, 1, [1.0])])
    a.set_scope_from_iterable([8])
    p._propagate_scope_impl()
    assert p.scope_as_list() == [1, 8]
    a._propagate_scope_impl()
    assert a.scope_as_list() == [0]


# ---------------------------------------------------------------------------
# Circuit


def test_circuit_holds_its_root():
    a = CategoricalInputNode(1, 0, [0.5, 0.5])
    s = SumNode(2, [a, a], [0.5, 0.5])
    for c in (Circuit(s), Circuit(root=s)):
        assert c.root is s
    assert Circuit(a).root is a


def test_circuit_lists_each_node_once_children_first():
    a = CategoricalInputNode(1, 0, [0.5, 0.5])
    b = CategoricalInputNode(2, 1, [0.5, 0.5])
    p = ProductNode(3, [a, b])
    q = ProductNode(4, [b, a])
    s = SumNode(5, [p, q, p], [0.2, 0.3, 0.5])
    order = Circuit(s).nodes()
    assert sorted(n.id for n in order) == [1, 2, 3, 4, 5]
    position = {id(n): k for k, n in enumerate(order)}
    for n in order:
        if n.node_kind != 2:
            assert all(position[id(c)] < position[id(n)] for c in n.children())
    assert order[-1] is s


def test_circuit_refuses_two_distinct_nodes_with_one_id():
    a = CategoricalInputNode(1, 0, [0.5, 0.5])
    twin = CategoricalInputNode(1, 1, [0.5, 0.5])  # same id, another node
    deep_twin = ProductNode(9, [ProductNode(8, [twin])])
    with pytest.raises(ValueError, match="share the id 1"):
        Circuit(ProductNode(3, [a, deep_twin]))
    with pytest.raises(ValueError, match="share the id 3"):
        Circuit(ProductNode(3, [ProductNode(3, [a])]))


def _queries_on(bad, good):
    from tavro.queries import dru, expectation, morv, zand
    pairwise = [expectation.exp_query, expectation.log_exp_query, expectation.exp_query_and_grad,
                expectation.log_exp_query_and_grad, dru.dru_distance, dru.dru_distance_and_grad,
                morv.morv_crossterm, morv.morv_crossterm_and_grad, morv.morv_coupling_circuit]
    calls = [lambda f=f: f(good, bad) for f in pairwise] + [lambda f=f: f(bad, good) for f in pairwise]
    return calls + [lambda: zand.expected_squared_distance(bad),
                    lambda: zand.expected_squared_distance_and_grad(bad)]


def test_queries_on_a_bare_root_refuse_two_distinct_nodes_with_one_id():
    # Gradients and caches are keyed by id: the second node would be read as the first.
    bad = SumNode(5, [CategoricalInputNode(1, 0, [0.9, 0.1]), CategoricalInputNode(1, 0, [0.2, 0.8])],
                  [0.5, 0.5])
    good = SumNode(15, [CategoricalInputNode(11, 0, [0.5, 0.5]), CategoricalInputNode(12, 0, [0.3, 0.7])],
                   [0.5, 0.5])
    for call in _queries_on(bad, good):
        with pytest.raises(ValueError, match="two distinct nodes share the id 1"):
            call()


@pytest.mark.parametrize("root", [None, 3, "node", Circuit(LEAF)])
def test_circuit_needs_a_node(root):
    with pytest.raises(TypeError):
        Circuit(root)


# ---------------------------------------------------------------------------
# Sampling, evidence


def test_sampling_follows_the_stored_table():
    leaf = CategoricalInputNode(1, 0, [0.0, 3.0, float("nan"), 1.0, -2.0])
    draws = [leaf.sample_into_c(RandomState(seed)) for seed in range(400)]
    assert set(draws) <= {1, 3}
    assert 0.65 < draws.count(1) / len(draws) < 0.85
    rng_a, rng_b = RandomState(5), RandomState(5)
    assert [leaf.sample_into_c(rng_a) for _ in range(20)] == \
        [leaf.sample_into_c(rng_b) for _ in range(20)]
    with pytest.raises(ValueError):
        CategoricalInputNode(2, 0, [0.0, -1.0]).sample_into_c(RandomState(0))


def test_evidence_keeps_its_values():
    assert Evidence([3, -1, 0]).values == [3, -1, 0]


# ---------------------------------------------------------------------------
# Deep circuits: nothing may recurse once per level on the native stack.

DEEP_SCRIPT = """
import sys
from tavro.nodes import CategoricalInputNode, SumNode, ProductNode
from tavro.circuit import Circuit

DEPTH = 200_000
node = CategoricalInputNode(0, 0, [0.5, 0.5])
for i in range(1, DEPTH):
    if SHAPE == "chain":
        node = SumNode(i, [node], [1.0]) if i % 2 else ProductNode(i, [node])
    else:  # every level also mixes in a fresh leaf
        leaf = CategoricalInputNode(DEPTH + i, 0, [0.5, 0.5])
        node = SumNode(i, [node, leaf], [0.5, 0.5])
circuit = Circuit(node)
assert len(circuit.nodes()) == (DEPTH if SHAPE == "chain" else 2 * DEPTH - 1)
node.set_scope_from_iterable([])
node.propagate_scope()
assert node.scope_as_list() == [0]
del circuit
del node
print("ok")
"""


@pytest.mark.parametrize("shape", ["chain", "ladder"])
def test_deep_circuit_build_scope_and_delete(shape):
    script = f"SHAPE = {shape!r}\n" + textwrap.dedent(DEEP_SCRIPT)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": PACKAGE_PARENT}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
    assert "leaked" not in proc.stderr
