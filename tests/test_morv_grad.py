"""Gradient of the Gromov-Wasserstein cross-term on object graphs.

The main oracle is finite differences of morv_crossterm along directions that
keep every sum node's weights and every leaf's table of circuit2 at the same
total (the transport plans and the northwest-corner plans are only defined for
balanced tables), at points where no discrete choice flips: the tape's choices
(plans, assignments, best children, winning options) are compared at both ends
of every difference. Then the reverse rules one by one on the cases where their
arithmetic is easy to state, circuit1 receiving nothing, one circuit object as
both operands, and very deep circuits."""

import math

import numpy as np
import pytest

import randcircuits as rc
from randcircuits import Builder, table
from strategies import disjoint
from tavro.circuit import Circuit
from tavro.metrics import PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import morv
from tavro.queries._engine import NO_TAPE_IDX, CoupleContext

H = 1e-6  # finite-difference step


def mixed_circuit(rng, b, depth, n_vars=3):
    """A small random circuit in which any kind may sit under any other, so that
    two of them meet in every kind of pair; weights and tables are distributions."""
    kind = int(rng.integers(3)) if depth > 0 else 2
    if kind == 2:
        return b.leaf(int(rng.integers(n_vars)), table(rng, int(rng.integers(2, 5)), floor=0.1))
    k = int(rng.integers(1, 4))
    children = [mixed_circuit(rng, b, depth - 1, n_vars) for _ in range(k)]
    return b.sum(children, table(rng, k, floor=0.1)) if kind == 0 else b.prod(disjoint(children))


def mixed_pair(seed):
    rng = np.random.default_rng(300 + seed)
    return mixed_circuit(rng, Builder(), 3), mixed_circuit(rng, Builder(1000), 3)


def randcircuits_pair(seed, style, same_shape):
    c1, c2, _ = rc.compatible_pair(seed, n_vars=4, style=style, same_shape=same_shape,
                                   first_id2=1000)
    return c1.root, c2.root


METRICS = [(PNormMetric(1.0, 1.0), PNormMetric(1.0, 1.0)),
           (PNormMetric(2.0, 0.5), PNormMetric(2.0, 1.5)),
           (PNormMetric(1.0, 2.0), PNormMetric(2.0, 1.0))]

# ("mixed", seed, swapped) or (style, seed, same_shape). Mixed seeds 31, 39, 44
# and 56 have a sum-product pair on the path to the root won strictly by the
# product option; swapping the operands puts its sum node on the other side.
CASES = ([("mixed", seed, False) for seed in range(10)]
         + [("mixed", seed, swapped) for seed in (31, 39, 44, 56) for swapped in (False, True)]
         + [(style, seed, same) for style in rc.STYLES for seed in (1, 2) for same in (True, False)])


def case_circuits(case):
    if case[0] != "mixed":
        return randcircuits_pair(case[1], case[0], case[2])
    c1, c2 = mixed_pair(case[1])
    return (c2, c1) if case[2] else (c1, c2)


# ------------------------------------------------------------------ helpers

def grad_query(c1, c2, metrics):
    return morv.morv_crossterm_and_grad(c1, c2, metric1=metrics[0], metric2=metrics[1])


def value_query(c1, c2, metrics):
    return morv.morv_crossterm(c1, c2, metric1=metrics[0], metric2=metrics[1])


def parameters_of(root):
    """{id: weights} of the sum nodes and {id: table} of the leaves."""
    sums, leaves = {}, {}
    for node in rc.nodes_bottom_up(root):
        if node.node_kind == rc.SUM:
            sums[node.id] = np.array(node.parameters_list())
        elif node.node_kind == rc.LEAF:
            leaves[node.id] = rc.leaf_table(node)
    return sums, leaves


def rebuilt(root, sums, leaves):
    """A copy of a circuit (same ids, same sharing) with the given parameters."""
    copies = {}
    for node in rc.nodes_bottom_up(root):
        if node.node_kind == rc.LEAF:
            copy = CategoricalInputNode(node.id, node.scope_var_c(), list(leaves[node.id]))
        else:
            children = [copies[id(c)] for c in node.children()]
            copy = (SumNode(node.id, children, list(sums[node.id])) if node.node_kind == rc.SUM
                    else ProductNode(node.id, children))
        copies[id(node)] = copy
    return copies[id(root)]


def balanced_direction(rng, values):
    """A random direction with zero total, proportional to the entries so that a
    small step keeps every entry positive."""
    r = rng.normal(size=len(values))
    return values * (r - np.dot(values, r) / values.sum())


def choices(c1, c2, metrics):
    """Every discrete choice the evaluation makes, in recording order."""
    ctx = morv.MORVContext()
    ctx.metric0, ctx.metric1 = metrics
    ctx.recording = 1
    ctx.solve(c1, c2)
    out = []
    for e in ctx.tape:
        key = (type(e).__name__, e.P.id, e.Q.id)
        if isinstance(e, morv._MORVLeaf):
            out.append(key + (tuple(e.rows), tuple(e.cols), tuple(e.modes)))
        elif isinstance(e, morv._MORVSumSum):
            out.append(key + (tuple(np.asarray(e.w) > 0),))
        elif isinstance(e, morv._MORVProdProd):
            out.append(key + (tuple(e.row_ind), tuple(e.col_ind)))
        elif isinstance(e, morv._MORVProdOther):
            out.append(key + (e.best_idx,))
        elif isinstance(e, morv._MORVMaxSumProd):
            out.append(key + sum_product_choice(ctx, e))
        else:
            out.append(key)
    return out


def sum_product_choice(ctx, e):
    """The winning option of a sum-product pair. The two options are often one
    and the same function of the parameters (mixing the sum's children, each
    coupled with the product's best child, is coupling the mixture with that
    child), so equal values are a tie that may go either way without changing
    the derivative; the best child of the product option still counts."""
    sum_value = sum(v * t for v, t in zip(e.so_V, e.so_theta))
    children = e.prod_node.children()
    po_V = [ctx.couple_value(c, e.sum_node, e.prod_side, e.sum_side) for c in children]
    prod_value = po_V[e.po_best_idx] + sum(
        e.po_d_q * d for j, d in enumerate(e.po_d_p) if j != e.po_best_idx)
    if abs(sum_value - prod_value) <= 1e-12 * (1 + abs(sum_value)):
        return ("tie", e.po_best_idx)
    return (e.max_winner, e.po_best_idx if e.max_winner else None)


def directional(grads, d_sums, d_leaves):
    total = 0.0
    for node_id, d in d_sums.items():
        total += float(np.dot(grads.sum_grads.get(node_id, np.zeros(len(d))), d))
    for node_id, d in d_leaves.items():
        total += float(np.dot(grads.cat_grads.get(node_id, np.zeros(len(d))), d))
    return total


def directions(root, rng):
    """One direction per sum node and per leaf of the circuit (only that node
    moves), then one moving every node at once."""
    sums, leaves = parameters_of(root)
    out = [({i: balanced_direction(rng, w)}, {}) for i, w in sums.items() if len(w) > 1]
    out += [({}, {i: balanced_direction(rng, t)}) for i, t in leaves.items() if len(t) > 1]
    out.append(({i: balanced_direction(rng, w) for i, w in sums.items()},
                {i: balanced_direction(rng, t) for i, t in leaves.items()}))
    return out


def check_against_finite_differences(c1, c2, metrics, seed):
    value, grads = grad_query(c1, c2, metrics)
    assert value == value_query(c1, c2, metrics) == grads.value
    sums, leaves = parameters_of(c2)
    at_point = choices(c1, c2, metrics)
    rng = np.random.default_rng(seed)
    for d_sums, d_leaves in directions(c2, rng):
        def moved(t):
            return rebuilt(c2, {i: w + t * d_sums.get(i, 0.0) for i, w in sums.items()},
                           {i: p + t * d_leaves.get(i, 0.0) for i, p in leaves.items()})

        f = {k: value_query(c1, moved(k * H), metrics) for k in (-2, -1, 1, 2)}
        for k in (-2, 2):  # no choice flips within the stencil
            assert choices(c1, moved(k * H), metrics) == at_point
        fd1 = (f[1] - f[-1]) / (2 * H)
        fd2 = (f[2] - f[-2]) / (4 * H)
        assert fd1 == pytest.approx(fd2, rel=1e-5, abs=1e-7)  # smooth between the ends
        assert directional(grads, d_sums, d_leaves) == pytest.approx(fd1, rel=1e-5, abs=1e-7)
    return grads


# ------------------------------------------------- finite differences


@pytest.mark.parametrize("case", CASES, ids=str)
def test_gradient_equals_finite_differences(case):
    c1, c2 = case_circuits(case)
    k = CASES.index(case)
    grads = check_against_finite_differences(c1, c2, METRICS[k % len(METRICS)], seed=k)
    # Only circuit2's nodes receive gradients, each array as long as the node's parameters.
    sums, leaves = parameters_of(c2)
    assert set(grads.sum_grads) <= set(sums) and set(grads.cat_grads) <= set(leaves)
    for node_id, g in grads.sum_grads.items():
        assert g.dtype == np.float64 and g.shape == sums[node_id].shape
    for node_id, g in grads.cat_grads.items():
        assert g.dtype == np.float64 and g.shape == leaves[node_id].shape
    s1, l1 = parameters_of(c1)
    assert not (set(s1) | set(l1)) & (set(sums) | set(leaves))  # the ids tell the sides apart


def test_the_cases_meet_every_pair_kind_on_both_sides():
    """Every reverse rule runs with a nonzero adjoint in the finite-difference
    cases, with circuit2's node in each position of its entry, and each option
    of a sum-product pair wins strictly somewhere on the path to the root."""
    seen = set()
    for k, case in enumerate(CASES):
        c1, c2 = case_circuits(case)
        ctx = morv.MORVContext()
        ctx.metric0, ctx.metric1 = METRICS[k % len(METRICS)]
        ctx.recording = 1
        ctx.solve(c1, c2)
        tape = ctx.tape
        for i in reversed(range(len(tape))):  # the tape sweep, rule by rule
            e = tape[i]
            g = 1.0 if i == len(tape) - 1 else ctx.tape_adjoints[i]
            if g == 0.0:
                continue
            seen.add((type(e).__name__, e.side_P))
            if isinstance(e, morv._MORVMaxSumProd):
                seen.add(("winner", sum_product_choice(ctx, e)[0], e.sum_side))
            e.backward(ctx, g)
    kinds = ["_MORVLeaf", "_MORVSumSum", "_MORVProdProd", "_MORVSumOther", "_MORVProdOther",
             "_MORVMaxSumProd"]
    wanted = {(k, s) for k in kinds for s in (0, 1)}
    wanted |= {("winner", w, s) for w in (0, 1) for s in (0, 1)}
    assert wanted <= seen, wanted - seen


def copy_of(root, first_id):
    """The same circuit from new node objects with ids moved to start at first_id."""
    nodes = rc.nodes_bottom_up(root)
    base = min(n.id for n in nodes)
    copies = {}
    for node in nodes:
        new_id = node.id - base + first_id
        if node.node_kind == rc.LEAF:
            copy = CategoricalInputNode(new_id, node.scope_var_c(), list(rc.leaf_table(node)))
        else:
            children = [copies[id(c)] for c in node.children()]
            copy = (SumNode(new_id, children, node.parameters_list()) if node.node_kind == rc.SUM
                    else ProductNode(new_id, children))
        copies[id(node)] = copy
    return copies[id(root)]


# ------------------------------------------------------ the rules one by one


def recording_context(metric0=None, metric1=None):
    ctx = morv.MORVContext()
    ctx.metric0 = metric0 or PNormMetric(1.0, 1.0)
    ctx.metric1 = metric1 or PNormMetric(1.0, 1.0)
    ctx.recording = 1
    return ctx


def product_pair_3_by_2():
    """P (3 children, side 1) and Q (2 children, side 0) whose assignment pairs
    P's children 0 and 2 with Q's children 1 and 0."""
    for seed in range(200):
        rng = np.random.default_rng(seed)
        b = Builder()
        P = b.prod([b.leaf(v, table(rng, 3, floor=0.1)) for v in range(3)])
        Q = b.prod([b.leaf(v, table(rng, 3, floor=0.1)) for v in range(2)])
        ctx = recording_context()
        ctx._ed_node(Q, 0)
        ctx._ed_node(P, 1)
        ctx._prod_prod(P, Q, 1, 0)
        entry = ctx.tape[-1]
        if set(zip(entry.row_ind, entry.col_ind)) == {(0, 1), (2, 0)}:
            return ctx, entry, P, Q
    raise AssertionError("no seed gives the assignment")


def test_product_pair_rule_on_three_and_two_children():
    ctx, entry, P, Q = product_pair_3_by_2()
    assert (entry.side_P, entry.side_Q, entry.n, entry.m) == (1, 0, 3, 2)
    before = list(ctx.tape_adjoints)
    assert before == [0.0] * len(before)
    g = 1.5
    entry.backward(ctx, g)
    d_q = entry.d_q
    p0, p1, p2 = P.children()
    assert ctx.ed_adj_2 == {p0.id: g * d_q[0], p1.id: g * (d_q[0] + d_q[1]), p2.id: g * d_q[1]}
    # The assigned child pairs receive g, the others nothing.
    assigned = {entry.child_idx[0 * 2 + 1], entry.child_idx[2 * 2 + 0]}
    for k, adjoint in enumerate(ctx.tape_adjoints[:-1]):
        assert adjoint == (g if k in assigned else 0.0)
    assert ctx.sum_grads1 == {} and ctx.cat_grads1 == {}  # a product pair has no parameters


def test_product_pair_rule_with_the_larger_product_on_side_0():
    _, _, P, Q = product_pair_3_by_2()
    # The same pair seen from the other side: Q's children now receive adjoints.
    ctx = recording_context()
    ctx._ed_node(P, 0)
    ctx._ed_node(Q, 1)
    ctx._prod_prod(P, Q, 0, 1)
    entry = ctx.tape[-1]
    assert set(zip(entry.row_ind, entry.col_ind)) == {(0, 1), (2, 0)}
    entry.backward(ctx, 2.0)
    d_p = entry.d_p
    q0, q1 = Q.children()
    assert ctx.ed_adj_2 == {q0.id: 2.0 * (sum_in_order(d_p) - d_p[2]),
                            q1.id: 2.0 * (sum_in_order(d_p) - d_p[0])}


def sum_in_order(values):
    total = 0.0
    for v in values:
        total = total + v
    return total


def sum_product_entries():
    """A sum-product entry won by each option."""
    found = {}
    for seed in range(100):
        rng = np.random.default_rng(seed)
        b = Builder()
        S = b.sum([b.leaf(int(rng.integers(2)), table(rng, int(rng.integers(2, 4)), floor=0.1))
                   for _ in range(3)], table(rng, 3, floor=0.1))
        R = b.prod([b.leaf(v, table(rng, int(rng.integers(2, 4)), floor=0.1)) for v in range(3)])
        ctx = recording_context(PNormMetric(1.0, 1.0), PNormMetric(1.0, float(rng.integers(1, 4))))
        ctx.solve(R, S)  # R on side 0, S on side 1
        entry = ctx.tape[-1]
        found.setdefault(entry.max_winner, (ctx, entry, S, R))
        if len(found) == 2:
            return found
    raise AssertionError("both options did not win")


@pytest.mark.parametrize("winner", [0, 1])
def test_sum_product_rule_follows_the_winning_option_only(winner):
    ctx, entry, S, R = sum_product_entries()[winner]
    assert (entry.sum_side, entry.prod_side) == (1, 0)
    g = 0.75
    entry.backward(ctx, g)
    adjoints = ctx.tape_adjoints
    so, po = list(entry.so_child_idx), list(entry.po_child_idx)
    if winner == 0:
        assert [adjoints[c] for c in so] == [g * t for t in entry.so_theta]
        assert all(adjoints[c] == 0.0 for c in po)
        np.testing.assert_array_equal(ctx.sum_grads1[S.id], g * np.array(entry.so_V))
        assert ctx.ed_adj_2 == {}
    else:
        assert [adjoints[c] for c in po] == [g if j == entry.po_best_idx else 0.0
                                             for j in range(3)]
        assert all(adjoints[c] == 0.0 for c in so)
        s = sum_in_order([d for j, d in enumerate(entry.po_d_p) if j != entry.po_best_idx])
        assert ctx.ed_adj_2 == {S.id: s * g}  # the product's children are on side 0
        assert ctx.sum_grads1 == {}


@pytest.mark.parametrize("g", [1.0, math.nan])
def test_product_with_one_child_and_expected_distance_sweep(g):
    """The other node's expected-distance adjoint is s * g with s = 0 (no other
    child): an entry of 0.0 is skipped by the sweep, a NaN is carried down."""
    b = Builder()
    R = b.prod([b.leaf(0, [0.2, 0.8])])
    L = b.leaf(0, [0.3, 0.3, 0.4])
    ctx = recording_context()
    ctx.solve(R, L)
    entry = ctx.tape[-1]
    assert isinstance(entry, morv._MORVProdOther) and entry.nc == 1
    entry.backward(ctx, g)
    adjoint = ctx.tape_adjoints[entry.child_idx[0]]
    assert adjoint == g if g == 1.0 else math.isnan(adjoint)
    adj = ctx.ed_adj_2
    assert list(adj) == [L.id] and (adj[L.id] == 0.0 if g == 1.0 else math.isnan(adj[L.id]))
    ctx._ed_backward()
    if g == 1.0:
        assert ctx.cat_grads1 == {}
    else:
        assert list(ctx.cat_grads1) == [L.id] and np.isnan(ctx.cat_grads1[L.id]).all()


def test_expected_distance_sweep_matches_its_derivatives():
    """A side-1 product coupled with a leaf through its child D: the other two
    children, a sum over (a product of two leaves, a leaf) and a leaf, get the
    derivatives of d_q times their expected distances, worked out by hand."""
    b = Builder()
    A, B, C = b.leaf(0, [0.2, 0.5, 0.3]), b.leaf(1, [0.6, 0.4]), b.leaf(0, [0.1, 0.9])
    S = b.sum([b.prod([A, B]), C], [0.3, 0.7])
    D, E = b.leaf(2, [0.25, 0.75]), b.leaf(3, [0.5, 0.5])
    top = b.prod([S, D, E])
    other = Builder(100).leaf(2, [0.25, 0.75])
    metric = PNormMetric(1.0, 2.0)
    value, grads = morv.morv_crossterm_and_grad(other, top, metric2=metric)
    ctx = recording_context(PNormMetric(1.0, 1.0), metric)
    ctx.solve(other, top)
    entry = ctx.tape[-1]
    assert entry.best_idx == 1
    d_q = entry.d_q

    def ed(leaf):
        p = rc.leaf_table(leaf)
        D = np.asarray(metric.pairwise(leaf.scope_var_c(), len(p)))
        return p @ D @ p, 2 * D @ p

    np.testing.assert_allclose(grads.sum_grads[S.id], d_q * np.array([ed(A)[0] + ed(B)[0], ed(C)[0]]),
                               rtol=1e-13)
    for leaf, weight in [(A, 0.3), (B, 0.3), (C, 0.7), (E, 1.0)]:
        np.testing.assert_allclose(grads.cat_grads[leaf.id], d_q * weight * ed(leaf)[1], rtol=1e-13)


def test_child_pairs_without_a_record_receive_nothing():
    b = Builder()
    A, B = b.leaf(0, [0.2, 0.8]), b.leaf(0, [0.6, 0.4])
    S = b.sum([A, B], [0.3, 0.7])
    L = Builder(10).leaf(0, [0.5, 0.5])
    ctx = recording_context()
    ctx._ed_node(L, 0)
    ctx._ed_node(S, 1)
    ctx.recording = 0
    ctx.couple_value(L, A, 0, 1)  # valued, not recorded
    ctx.recording = 1
    ctx._sum_other(S, L, 1, 0)
    entry = ctx.tape[-1]
    assert list(entry.child_idx) == [NO_TAPE_IDX, 0]
    entry.backward(ctx, 2.0)
    assert ctx.tape_adjoints == [2.0 * 0.7, 0.0]
    np.testing.assert_array_equal(ctx.sum_grads1[S.id], 2.0 * np.array(entry.V))


# ------------------------------------------- mended leaf cache, side 0, depth


@pytest.mark.parametrize("seed", range(4))
def test_one_circuit_as_both_operands_takes_each_sides_distances(seed):
    """Leaves are described per side, so the gradient of (c, c) under two
    metrics is that of (c, an identical copy): the one that matches the value."""
    rng = np.random.default_rng(400 + seed)
    c = mixed_circuit(rng, Builder(), 3)
    twin = copy_of(c, first_id=0)
    for args in [(1.0, 1.0, 3.0), (2.0, 0.5, 1.5)]:
        v_same, g_same = morv.morv_crossterm_and_grad(c, c, *args)
        v_copy, g_copy = morv.morv_crossterm_and_grad(c, twin, *args)
        assert v_same == v_copy == morv.morv_crossterm(c, c, *args)
        for same, copy in [(g_same.sum_grads, g_copy.sum_grads),
                           (g_same.cat_grads, g_copy.cat_grads)]:
            assert list(same) == list(copy)
            for node_id in same:
                np.testing.assert_array_equal(same[node_id], copy[node_id])


def test_circuit1_receives_nothing():
    b = Builder()
    c1 = b.sum([b.leaf(0, [0.2, 0.8]), b.leaf(0, [0.5, 0.5])], [0.4, 0.6])
    c2 = Builder(50).sum([Builder(60).leaf(0, [0.1, 0.9])], [1.0])
    value, grads = morv.morv_crossterm_and_grad(Circuit(c1), c2)
    assert set(grads.sum_grads) == {50} and set(grads.cat_grads) == {60}
    assert isinstance(value, float) and grads.value == value


class Failing(PNormMetric):
    def pairwise(self, var, n):
        raise ZeroDivisionError("no distances today")


def test_errors_pass_through_and_rules_need_their_context():
    b = Builder()
    c1, c2 = b.leaf(0, [0.5, 0.5]), b.leaf(0, [0.2, 0.8])
    with pytest.raises(ZeroDivisionError, match="no distances today"):
        morv.morv_crossterm_and_grad(c1, c2, metric2=Failing())
    ctx = recording_context()
    ctx.solve(c1, c2)
    with pytest.raises(TypeError, match="MORVContext"):
        ctx.tape[-1].backward(CoupleContext(), 1.0)


def test_a_chain_of_depth_100000_with_gradients():
    depth = 100_000
    leaf1, leaf2 = [0.3, 0.7], [0.6, 0.1, 0.3]
    b = Builder()
    chain1, chain2 = b.leaf(0, leaf1), b.leaf(0, leaf2)
    bottom2 = chain2
    v_leaf, g_leaf = morv.morv_crossterm_and_grad(b.leaf(0, leaf1), Builder(10**7).leaf(0, leaf2))
    for _ in range(depth):
        chain1 = b.sum([chain1], [1.0])
        chain2 = b.sum([chain2], [1.0])
    value, grads = morv.morv_crossterm_and_grad(Circuit(chain1), Circuit(chain2))
    assert value == v_leaf
    np.testing.assert_array_equal(grads.cat_grads[bottom2.id], g_leaf.cat_grads[10**7])
    # Each one-child sum pair: plan 1, duals (0, -V), so weight gradient V.
    assert len(grads.sum_grads) == depth
    assert all(g.tolist() == [value] for g in grads.sum_grads.values())


def test_expected_distances_carried_down_a_deep_chain():
    """A side-1 product of a 100,000-deep chain and a leaf against a leaf: the
    uncoupled child's expected-distance adjoint goes down the whole chain."""
    def side1(depth, b):
        bottom = b.leaf(0, [0.2, 0.3, 0.5])
        node = bottom
        for _ in range(depth):
            node = b.sum([node], [1.0])
        return b.prod([node, b.leaf(1, [0.9, 0.1])]), bottom

    other = Builder(10**7).leaf(0, [0.9, 0.1])
    deep, deep_bottom = side1(100_000, Builder())
    flat, flat_bottom = side1(0, Builder())
    ctx = recording_context()
    ctx.solve(other, flat)
    assert ctx.tape[-1].best_idx == 1  # the chain is the uncoupled child
    v_deep, g_deep = morv.morv_crossterm_and_grad(other, deep)
    v_flat, g_flat = morv.morv_crossterm_and_grad(other, flat)
    assert v_deep == v_flat
    np.testing.assert_array_equal(g_deep.cat_grads[deep_bottom.id], g_flat.cat_grads[flat_bottom.id])
