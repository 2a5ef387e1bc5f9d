"""The coupling circuit of the cross-term (morv_coupling_circuit).

Oracles: brute-force enumeration (the coupling's marginals are the two input
distributions), and a slow literal builder in tests/reference that must give
the same circuit node for node, bit for bit. Then the small cases whose shape
is known by hand (one-value leaves, variable shift, empty products, thresholds,
sharing, tie-breaks), the errors, and very deep circuits."""

import gc
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import randcircuits as rc
import tavro
from randcircuits import Builder
from reference.morv_coupling_reference import CouplingBuilder
from tavro.circuit import Circuit
from tavro.metrics import PNormMetric
from tavro.nodes import BernoulliInputNode, CategoricalInputNode
from tavro.queries import morv

SUM, PROD, LEAF = rc.SUM, rc.PROD, rc.LEAF


def by_id(circuit):
    return {node.id: node for node in circuit.nodes()}


def check_ids(circuit):
    """Ids run from 0 without gaps, the root's is the largest, and every parent's
    id is above its children's, except a leaf-pair step's product, whose id comes
    just before its two one-hot leaves."""
    nodes = by_id(circuit)
    assert sorted(nodes) == list(range(len(nodes)))
    assert circuit.root.id == len(nodes) - 1
    for node in nodes.values():
        if node.node_kind == LEAF:
            continue
        kids = [c.id for c in node.children()]
        if all(k < node.id for k in kids):
            continue
        assert node.node_kind == PROD and kids == [node.id + 1, node.id + 2]
        assert all(is_one_hot(c) for c in node.children())


def is_one_hot(node):
    return node.node_kind == LEAF and sorted(rc.leaf_table(node)) == [0.0] * (
        node.support_size() - 1) + [1.0]


def describe(node):
    """What the comparison of two coupling circuits looks at in one node."""
    if node.node_kind == LEAF:
        return (LEAF, type(node).__name__, node.scope_var_c(), list(rc.leaf_table(node)))
    kids = [c.id for c in node.children()]
    if node.node_kind == SUM:
        return (SUM, kids, list(node.parameters_list()))
    return (PROD, kids)


def assert_same_circuit(a, b):
    na, nb = by_id(a), by_id(b)
    assert sorted(na) == sorted(nb)
    for i in na:
        assert describe(na[i]) == describe(nb[i]), i
    assert a.root.id == b.root.id


def reference_coupling(c1, c2, metric0, metric1):
    ctx = morv.MORVContext()
    ctx.metric0, ctx.metric1 = metric0, metric1
    r1, r2 = rc.root_of(c1), rc.root_of(c2)
    r1.propagate_scope()
    r2.propagate_scope()
    ctx.solve(r1, r2)
    root = CouplingBuilder(ctx, r1, r2).build(r1, r2)
    root.propagate_scope()
    return Circuit(root)


def random_pair(seed):
    """Two unrelated random circuits (own variables, cardinalities and shapes)."""
    rng = np.random.default_rng(seed)
    n1, n2 = int(rng.integers(1, 4)), int(rng.integers(1, 4))
    styles = rc.STYLES
    cards1, cards2 = rc.random_cards(seed, n1), rc.random_cards(seed + 500, n2)
    options = dict(fanout=(1, 3), share=0.3, shuffle_products=True,
                   zero_probs=0.2 if seed % 3 == 0 else 0.0,
                   zero_weights=0.2 if seed % 4 == 0 else 0.0)
    c1 = rc.realize(rc.random_plan(seed, n1, styles[seed % 4]), cards1, seed, 3 * seed + 1,
                    **options)
    c2 = rc.realize(rc.random_plan(seed + 1, n2, styles[(seed // 4) % 4]), cards2, seed + 7,
                    3 * seed + 2, **options)
    return c1, c2, cards1, cards2


def compatible(seed):
    style = rc.STYLES[seed % 4]
    c1, c2, cards = rc.compatible_pair(seed, n_vars=3, style=style, same_shape=seed % 2 == 0,
                                       share=0.3, zero_probs=0.15 if seed % 3 == 0 else 0.0)
    return c1, c2, cards, cards


METRIC_ARGS = [dict(), dict(metric_p=2.0, scale_factor_1=0.5, scale_factor_2=3.0),
               dict(metric1=PNormMetric(3.0, 2.0))]


# ------------------------------------------------------------- by enumeration

@pytest.mark.parametrize("make", [random_pair, compatible])
@pytest.mark.parametrize("seed", range(16))
def test_the_marginals_are_the_two_circuits(make, seed):
    c1, c2, cards1, cards2 = make(seed)
    n1, n2 = len(cards1), len(cards2)
    coupling = morv.morv_coupling_circuit(c1, c2, **METRIC_ARGS[seed % 3])
    check_ids(coupling)
    # circuit1 uses the variables 0 .. n1-1, so circuit2's are shifted by n1.
    assert coupling.root.scope_as_list() == list(range(n1 + n2))
    J = rc.joint(coupling.root, n1 + n2, cards1 + cards2)
    side0 = tuple(range(n1)), tuple(range(n1, n1 + n2))
    np.testing.assert_allclose(J.sum(axis=side0[1]), rc.joint(c1, n1, cards1), rtol=0, atol=1e-12)
    np.testing.assert_allclose(J.sum(axis=side0[0]), rc.joint(c2, n2, cards2), rtol=0, atol=1e-12)


# ------------------------------------------------------ against the reference

@pytest.mark.parametrize("make", [random_pair, compatible])
@pytest.mark.parametrize("seed", range(12))
def test_same_circuit_as_the_literal_builder(make, seed):
    c1, c2, _, _ = make(seed)
    args = METRIC_ARGS[seed % 3]
    native = morv.morv_coupling_circuit(c1, c2, **args)
    p = args.get("metric_p", 1.0)
    m0 = args.get("metric1") or PNormMetric(p, args.get("scale_factor_1", 1.0))
    m1 = PNormMetric(p, args.get("scale_factor_2", 1.0))
    assert_same_circuit(native, reference_coupling(c1, c2, m0, m1))


def test_ties_everywhere_follow_the_first_choice():
    """One-value leaves make every pair value and expected distance 0: each
    choice is a tie, and its tie-break decides the shape (checked against the
    literal builder, which breaks ties as stated)."""
    b = Builder()
    one = lambda var: b.leaf(var, [1.0])
    x = b.prod([one(0), one(1)])
    c1 = b.sum([b.prod([x, one(2)]), b.prod([one(2), x]), one(3)], [0.2, 0.3, 0.5])
    c2 = b.prod([b.sum([one(0), one(0)], [0.5, 0.5]), b.prod([one(1), one(2)]), one(3)])
    native = morv.morv_coupling_circuit(c1, c2)
    assert_same_circuit(native, reference_coupling(c1, c2, PNormMetric(1.0, 1.0),
                                                   PNormMetric(1.0, 1.0)))
    # the sum-product root pair is a tie: the sum option wins
    assert native.root.node_kind == SUM and native.root.parameters_list() == [0.2, 0.3, 0.5]


# -------------------------------------------------------------- small shapes

def test_two_one_value_leaves():
    b = Builder()
    root = morv.morv_coupling_circuit(b.leaf(0, [1.0]), b.leaf(0, [1.0])).root
    assert describe(root) == (SUM, [0], [1.0])
    (step,) = root.children()
    assert describe(step) == (PROD, [1, 2])
    assert [describe(c) for c in step.children()] == [
        (LEAF, "CategoricalInputNode", 0, [1.0]), (LEAF, "CategoricalInputNode", 1, [1.0])]


def test_leaf_pair_steps_become_one_hot_products():
    b = Builder()
    p, q = [0.5, 0.0, 0.5], [0.25, 0.75]
    coupling = morv.morv_coupling_circuit(b.leaf(2, p), b.leaf(4, q))
    root = coupling.root
    # steps (0,0) .25, (0,1) .25, (1,1) 0.0 dropped, (2,1) .5; circuit2's var 4 shifted by 3
    assert root.parameters_list() == [0.25, 0.25, 0.5]
    outcomes = [[(leaf.scope_var_c(), int(np.argmax(rc.leaf_table(leaf))), leaf.support_size())
                 for leaf in step.children()] for step in root.children()]
    assert outcomes == [[(2, 0, 3), (7, 0, 2)], [(2, 0, 3), (7, 1, 2)], [(2, 2, 3), (7, 1, 2)]]
    check_ids(coupling)


def test_side_one_variables_shift_past_the_largest_variable_of_circuit1():
    b = Builder()
    c1 = b.prod([b.leaf(4, [0.3, 0.7]), b.leaf(1, [0.6, 0.4])])
    c2 = b.prod([b.leaf(0, [0.5, 0.5]), b.leaf(2, [0.1, 0.9]), b.leaf(4, [0.2, 0.8])])
    coupling = morv.morv_coupling_circuit(c1, c2)
    leaves = [n for n in coupling.nodes() if n.node_kind == LEAF]
    side1 = {n.scope_var_c() for n in leaves} - {4, 1}
    assert side1 == {5, 7, 9}
    assert coupling.root.scope_as_list() == [1, 4, 5, 7, 9]


@pytest.mark.parametrize("empty_first", [True, False])
def test_a_product_without_children_leaves_the_other_product_embedded(empty_first):
    """A circuit without variables shifts nothing; the other product's children
    are copied in unchanged, nothing is coupled."""
    b = Builder(10)
    empty = b.prod([])
    s = b.sum([b.leaf(0, [0.2, 0.8]), b.leaf(0, [0.7, 0.3])], [0.4, 0.6])
    full = b.prod([s, b.leaf(1, [0.1, 0.2, 0.7])])
    c1, c2 = (empty, full) if empty_first else (full, empty)
    coupling = morv.morv_coupling_circuit(c1, c2)
    root = coupling.root
    assert root.node_kind == PROD and root.id == 4 and root.scope_as_list() == [0, 1]
    copy_s, copy_leaf = root.children()
    assert describe(copy_s) == (SUM, [0, 1], [0.4, 0.6])
    assert [describe(c) for c in copy_s.children()] == [
        (LEAF, "CategoricalInputNode", 0, [0.2, 0.8]),
        (LEAF, "CategoricalInputNode", 0, [0.7, 0.3])]
    assert describe(copy_leaf) == (LEAF, "CategoricalInputNode", 1, [0.1, 0.2, 0.7])
    # both empty: an empty product
    assert describe(morv.morv_coupling_circuit(b.prod([]), b.prod([])).root) == (PROD, [])


def test_embedded_leaves_become_categorical_with_the_same_table():
    b = Builder()
    bern = BernoulliInputNode(50, 3, 0.25)
    c1 = b.prod([b.leaf(0, [1.0]), bern])
    root = morv.morv_coupling_circuit(c1, b.leaf(0, [1.0])).root
    copy = root.children()[1]
    assert describe(copy) == (LEAF, "CategoricalInputNode", 3, [0.75, 0.25])


def test_sharing_follows_the_pair_recursion():
    """A sub-circuit embedded twice on one side is one copy; the same node
    embedded on both sides gives two copies; a pair met twice is one node."""
    b = Builder()
    one = lambda var: b.leaf(var, [1.0])
    shared = b.prod([one(0), one(1)])
    # side 0: `shared` sits beside a better first child in two products
    c1 = b.sum([b.prod([one(2), shared]), b.prod([one(3), shared])], [0.5, 0.5])
    coupling = morv.morv_coupling_circuit(c1, one(7))
    a, c = coupling.root.children()
    assert a.children()[1] is c.children()[1]
    assert coupling.root.scope_as_list() == [0, 1, 2, 3, 11]

    # both sides: products [X, Z1] and [Z2, Y] are assigned child by child (all ties),
    # and X = [A, L] against Z2, Y = [B, L] against Z1 each embed L
    L = one(5)
    X, Y = b.prod([one(0), L]), b.prod([one(1), L])
    c1, c2 = b.prod([X, one(2)]), b.prod([one(3), Y])
    coupling = morv.morv_coupling_circuit(c1, c2)
    copies = [n for n in coupling.nodes() if n.node_kind == LEAF and n.scope_var_c() in (5, 11)]
    assert sorted(n.scope_var_c() for n in copies) == [5, 11]

    # a sum pair whose plan uses one child pair from two sides of a DAG
    leaf = b.leaf(0, [0.5, 0.5])
    c1 = b.sum([b.sum([leaf], [1.0]), b.sum([leaf], [1.0])], [0.5, 0.5])
    coupling = morv.morv_coupling_circuit(c1, b.leaf(0, [0.2, 0.8]))
    first, second = coupling.root.children()
    assert first.children()[0] is second.children()[0]
    check_ids(coupling)


def test_product_other_couples_the_first_of_equal_children():
    b = Builder()
    t = [0.3, 0.7]
    c1 = b.prod([b.leaf(0, [1.0]), b.leaf(1, t), b.leaf(2, t)])
    coupling = morv.morv_coupling_circuit(c1, b.leaf(0, [0.4, 0.6]))
    coupled, *embedded = coupling.root.children()
    assert coupled.node_kind == SUM  # leaf pair (x1, y): the first of the two equal best
    assert {l.scope_var_c() for l in coupled.children()[0].children()} == {1, 3}
    assert [describe(e)[:3] for e in embedded] == [(LEAF, "CategoricalInputNode", 0),
                                                  (LEAF, "CategoricalInputNode", 2)]


def test_sum_product_pair_takes_the_larger_option():
    """Coupling the whole sum with the product's sum child (a transport plan that
    pairs narrow with narrow and wide with wide) beats mixing the sum's children."""
    b = Builder()
    narrow, wide = [0.5, 0.5, 0.0, 0.0], [0.5, 0.0, 0.0, 0.5]
    s = b.sum([b.leaf(0, narrow), b.leaf(0, wide)], [0.5, 0.5])
    r = b.prod([b.leaf(1, [1.0]), b.sum([b.leaf(0, narrow), b.leaf(0, wide)], [0.5, 0.5])])
    assert morv.morv_crossterm(s, r) == 2.5  # the sum option is worth 2.0
    root = morv.morv_coupling_circuit(s, r).root
    assert root.node_kind == PROD
    coupled, embedded = root.children()
    assert coupled.node_kind == SUM and coupled.parameters_list() == [0.5, 0.5]
    assert describe(embedded) == (LEAF, "CategoricalInputNode", 2, [1.0])
    # equal options take the sum option
    s1 = b.sum([b.leaf(0, narrow)], [1.0])
    root = morv.morv_coupling_circuit(s1, b.prod([b.leaf(1, [1.0]), b.leaf(0, narrow)])).root
    assert root.node_kind == SUM


@pytest.mark.parametrize("mass, kept", [(1e-15, False), (np.nextafter(1e-15, 1.0), True)])
def test_plan_masses_at_the_threshold(mass, kept):
    b = Builder()
    # a northwest-corner step of that mass
    root = morv.morv_coupling_circuit(b.leaf(0, [mass, 1 - mass]), b.leaf(0, [1.0])).root
    weights = [mass, 1 - mass] if kept else [1 - mass]
    total = sum(weights)
    assert root.parameters_list() == [w / total for w in weights]
    # a transport plan entry of that mass
    c1 = b.sum([b.leaf(0, [0.5, 0.5]), b.leaf(0, [0.1, 0.9])], [mass, 1 - mass])
    root = morv.morv_coupling_circuit(c1, b.sum([b.leaf(0, [0.3, 0.7])], [1.0])).root
    assert root.parameters_list() == [w / total for w in weights]


def test_plan_weights_are_renormalised_and_mixture_weights_are_not():
    b = Builder()
    kids = [b.leaf(0, [0.5, 0.5]), b.leaf(0, [0.1, 0.9])]
    c1 = b.sum(kids, [0.3, 0.3])
    root = morv.morv_coupling_circuit(c1, b.sum([b.leaf(0, [0.3, 0.7])], [0.6])).root
    assert root.parameters_list() == [0.5, 0.5]
    root = morv.morv_coupling_circuit(c1, b.leaf(0, [0.3, 0.7])).root
    assert root.parameters_list() == [0.3, 0.3]


# ------------------------------------------------------------ context and calls

def test_each_call_builds_a_new_circuit_with_ids_from_zero():
    c1, c2, _, _ = random_pair(5)
    ctx = morv.MORVContext()
    ctx.metric0, ctx.metric1 = PNormMetric(1.0, 1.0), PNormMetric(1.0, 1.0)
    first = Circuit(ctx.materialize(c1.root, c2.root))
    second = Circuit(ctx.materialize(c1.root, c2.root))
    assert first.root is not second.root
    assert_same_circuit(first, second)
    assert_same_circuit(first, morv.morv_coupling_circuit(c1, c2))
    check_ids(second)


def test_operands_may_be_circuits_or_nodes_and_are_left_as_they_were():
    c1, c2, _, _ = random_pair(9)
    before = [describe(n) for n in c1.nodes()], [describe(n) for n in c2.nodes()]
    a = morv.morv_coupling_circuit(c1, c2)
    b = morv.morv_coupling_circuit(c1.root, c2)
    assert_same_circuit(a, b)
    assert ([describe(n) for n in c1.nodes()], [describe(n) for n in c2.nodes()]) == before


def test_one_circuit_as_both_operands():
    c1, _, cards, _ = random_pair(3)
    n = len(cards)
    coupling = morv.morv_coupling_circuit(c1, c1)
    J = rc.joint(coupling.root, 2 * n, cards + cards)
    for axes in (tuple(range(n, 2 * n)), tuple(range(n))):
        np.testing.assert_allclose(J.sum(axis=axes), rc.joint(c1, n, cards), rtol=0, atol=1e-12)


# ------------------------------------------------------------------- errors

def test_a_product_without_children_cannot_be_coupled_with_one_node():
    b = Builder()
    msg = r"^MORV coupling: product node 0 has no children to couple with node 1$"
    empty = b.prod([])
    with pytest.raises(ValueError, match=msg):
        morv.morv_coupling_circuit(empty, b.leaf(0, [0.5, 0.5]))
    with pytest.raises(ValueError, match=msg.replace("node 1", "node 3")):
        morv.morv_coupling_circuit(b.sum([b.leaf(0, [1.0])], [1.0]), empty)


def test_errors_of_the_value_pass_and_the_solvers_propagate():
    b = Builder()
    unbalanced = b.sum([b.leaf(0, [0.5, 0.5])], [2.0])
    with pytest.raises(ValueError):
        morv.morv_coupling_circuit(b.sum([b.leaf(0, [0.5, 0.5])], [1.0]), unbalanced)
    with pytest.raises(TypeError, match="^expected a Circuit or CircuitNode$"):
        morv.morv_coupling_circuit(b.leaf(0, [1.0]), [1.0])


def test_shifted_variables_must_fit():
    big = CategoricalInputNode(0, 2**31 - 1, [0.5, 0.5])
    with pytest.raises(OverflowError, match="circuit2"):
        morv.morv_coupling_circuit(big, CategoricalInputNode(1, 0, [0.5, 0.5]))
    near = CategoricalInputNode(2, 2**31 - 2, [0.5, 0.5])
    root = morv.morv_coupling_circuit(CategoricalInputNode(1, 0, [0.5, 0.5]), near).root
    assert root.scope_as_list() == [0, 2**31 - 1]


# -------------------------------------------------------------------- depth

DEPTH = 100_000


def test_a_chain_of_depth_100000_is_coupled():
    b = Builder()
    chain1, chain2 = b.leaf(0, [0.3, 0.7]), b.leaf(0, [0.6, 0.1, 0.3])
    for _ in range(DEPTH):
        chain1 = b.sum([chain1], [1.0])
        chain2 = b.sum([chain2], [1.0])
    coupling = morv.morv_coupling_circuit(Circuit(chain1), Circuit(chain2))
    node, depth = coupling.root, 0
    while node.node_kind == SUM and node.children()[0].node_kind == SUM:
        node, depth = node.children()[0], depth + 1
    assert depth == DEPTH
    assert coupling.root.id == len(coupling.nodes()) - 1


@pytest.mark.parametrize("side", [0, 1])
def test_a_chain_of_depth_100000_is_embedded(side):
    b = Builder()
    chain = b.leaf(1, [1.0])
    for _ in range(DEPTH):
        chain = b.prod([chain])
    # both children have adjusted value 0: the first is coupled, the chain embedded
    top = b.prod([b.leaf(0, [1.0]), chain])
    other = b.leaf(0, [0.5, 0.5])
    c1, c2 = (top, other) if side == 0 else (other, top)
    coupling = morv.morv_coupling_circuit(c1, c2)
    copy = coupling.root.children()[1]
    for _ in range(DEPTH):
        copy = copy.children()[0]
    assert copy.node_kind == LEAF and copy.scope_var_c() == (1 if side == 0 else 2)
    # the copy, the leaf pair (two steps of a product over two leaves, and their sum), the root
    assert len(coupling.nodes()) == (DEPTH + 1) + (2 * 3 + 1) + 1


# -------------------------------------------------------------------- leaks

def build_and_drop(rounds):
    for seed in range(rounds):
        c1, c2, _, _ = random_pair(seed)
        morv.morv_coupling_circuit(c1, c2)
        # fails while building: the nodes made so far are released
        big = CategoricalInputNode(900, 2**31 - 1, [0.5, 0.5])
        with pytest.raises(OverflowError):
            morv.morv_coupling_circuit(big, c2)


def test_building_and_dropping_coupling_circuits_does_not_leak():
    build_and_drop(10)
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(5):
        build_and_drop(10)
    gc.collect()
    assert sys.getallocatedblocks() - before < 500


EXIT_SCRIPT = """
from tavro.metrics import PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import morv

a, b = CategoricalInputNode(0, 0, [0.5, 0.5]), CategoricalInputNode(1, 1, [0.2, 0.8])
c1 = SumNode(3, [ProductNode(2, [a, b])], [1.0])
c2 = ProductNode(5, [CategoricalInputNode(4, 0, [0.3, 0.7])])
coupling = morv.morv_coupling_circuit(c1, c2)
ctx = morv.MORVContext()
ctx.metric0, ctx.metric1 = PNormMetric(1.0, 1.0), PNormMetric(1.0, 1.0)
root = ctx.materialize(c1, c2)  # the context keeps its memos until the end
"""


def test_nothing_is_left_alive_at_exit():
    """nanobind reports instances still alive at interpreter exit."""
    parent = str(Path(tavro.__file__).resolve().parent.parent)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_SCRIPT)],
                          capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": parent}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "leaked" not in proc.stderr, proc.stderr
