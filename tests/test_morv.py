"""Gromov-Wasserstein cross-term on object graphs: each pair handler against a
direct evaluation of its formula (northwest-corner double sum, LP / POT for sum
pairs, brute force over matchings for product pairs, the two mixed options and
their tie-breaks), whole circuits against a slow oracle, the context's caches
and keys, metric resolution per side, errors, and a very deep circuit."""

import itertools
import math

import numpy as np
import ot
import pytest
from scipy.optimize import linprog

from randcircuits import Builder, table
from reference.morv_reference import CrossTerm, leaf_pair_value
from strategies import disjoint
from tavro.circuit import Circuit
from tavro.metrics import GroundMetric, PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import morv
from tavro.queries._engine import NO_TAPE_IDX
from tavro.solvers import northwest as nw


def pairwise(metric):
    return lambda var, n: np.asarray(metric.pairwise(var, n))


def oracle(metric0, metric1):
    return CrossTerm(pairwise(metric0), pairwise(metric1))


def recording_context(metric0=None, metric1=None):
    ctx = morv.MORVContext()
    ctx.metric0 = metric0 or PNormMetric(1.0, 1.0)
    ctx.metric1 = metric1 or PNormMetric(1.0, 1.0)
    ctx.recording = 1
    return ctx


def random_circuit(rng, b, depth, n_vars=3):
    """A small random circuit mixing all three node kinds."""
    kind = rng.integers(3) if depth > 0 else 2
    if kind == 2:
        return b.leaf(int(rng.integers(n_vars)), table(rng, int(rng.integers(1, 5))))
    k = int(rng.integers(1, 4))
    children = [random_circuit(rng, b, depth - 1, n_vars) for _ in range(k)]
    if kind == 0:
        return b.sum(children, table(rng, k))
    return b.prod(disjoint(children))


def copy_circuit(node, memo=None):
    """The same circuit built from new node objects with the same ids."""
    memo = {} if memo is None else memo
    if id(node) not in memo:
        if node.node_kind == 2:
            memo[id(node)] = CategoricalInputNode(
                node.id, node.scope_var_c(), [node.pmf_at(k) for k in range(node.support_size())])
        elif node.node_kind == 0:
            memo[id(node)] = SumNode(node.id, [copy_circuit(c, memo) for c in node.children()],
                                     node.parameters_list())
        else:
            memo[id(node)] = ProductNode(node.id, [copy_circuit(c, memo) for c in node.children()])
    return memo[id(node)]


# ---------------------------------------------------------------- leaf pairs

LEAF_CASES = [
    ([1.0], [1.0]),
    ([0.2, 0.8], [0.5, 0.5]),
    ([0.1, 0.0, 0.6, 0.3], [0.25, 0.25, 0.5]),
    ([0.3, 0.3, 0.4], [0.05, 0.15, 0.3, 0.2, 0.3]),
]


@pytest.mark.parametrize("p, q", LEAF_CASES)
@pytest.mark.parametrize("metric_p, s1, s2", [(1.0, 1.0, 1.0), (2.0, 0.5, 3.0)])
def test_leaf_pair_is_the_double_sum_over_the_northwest_plan(p, q, metric_p, s1, s2):
    b = Builder()
    P, Q = b.leaf(0, p), b.leaf(4, q)
    Dp = PNormMetric(metric_p, s1).pairwise(0, len(p))
    Dq = PNormMetric(metric_p, s2).pairwise(4, len(q))
    rows, cols, vals, _ = nw.nw_plan(p, q)
    expected = float(np.sum(Dp[np.ix_(rows, rows)] * Dq[np.ix_(cols, cols)] * np.outer(vals, vals)))
    value = morv.morv_crossterm(P, Q, metric_p, s1, s2)
    assert value == pytest.approx(expected, rel=1e-12, abs=1e-15)
    assert value == pytest.approx(leaf_pair_value(np.array(p), np.array(q), Dp, Dq), rel=1e-12)


def test_leaf_records_keep_their_own_plans():
    rng = np.random.default_rng(3)
    b = Builder()
    left = [b.leaf(0, table(rng, n)) for n in (2, 3)]
    right = [b.leaf(1, table(rng, n)) for n in (4, 2)]
    ctx = recording_context()
    ctx.solve(b.sum(left, [0.5, 0.5]), b.sum(right, [0.3, 0.7]))
    leaf_entries = [e for e in ctx.tape if isinstance(e, morv._MORVLeaf)]
    assert len(leaf_entries) == 4
    for e in leaf_entries:
        p = [e.P.pmf_at(k) for k in range(e.n)]
        q = [e.Q.pmf_at(k) for k in range(e.m)]
        rows, cols, vals, modes = nw.nw_plan(p, q)
        assert (e.rows, e.cols, e.vals, e.modes) == (list(rows), list(cols), list(vals), list(modes))
        assert (e.p_scope, e.q_scope) == (0, 1)


# ----------------------------------------------------------------- sum pairs

def leaf_values(ctx, left, right):
    return np.array([[ctx.couple_value(a, c, 0, 1) for c in right] for a in left])


@pytest.mark.parametrize("n, m, seed", [(1, 1, 0), (2, 3, 1), (3, 3, 2), (4, 2, 3)])
def test_sum_pair_takes_the_transport_plan_with_the_largest_value(n, m, seed):
    rng = np.random.default_rng(seed)
    b = Builder()
    left = [b.leaf(0, table(rng, int(rng.integers(1, 5)))) for _ in range(n)]
    right = [b.leaf(0, table(rng, int(rng.integers(1, 5)))) for _ in range(m)]
    w, v = table(rng, n), table(rng, m)
    S1, S2 = b.sum(left, w), b.sum(right, v)

    ctx = recording_context()
    value = ctx.solve(S1, S2)
    V = leaf_values(ctx, left, right)
    V_oracle = np.array([[oracle(PNormMetric(), PNormMetric()).value(a, c) for c in right]
                         for a in left])
    np.testing.assert_allclose(V, V_oracle, rtol=1e-12)

    A = np.zeros((n + m, n * m))
    for i in range(n):
        A[i, i * m:(i + 1) * m] = 1.0
    for j in range(m):
        A[n + j, j::m] = 1.0
    lp = linprog(-V.ravel(), A_eq=A, b_eq=np.concatenate([w, v]), bounds=(0, None), method="highs")
    assert value == pytest.approx(-lp.fun, rel=1e-9)
    assert value == pytest.approx(-ot.emd2(w, v, -V), rel=1e-9)

    entry = ctx.tape[-1]
    assert isinstance(entry, morv._MORVSumSum) and (entry.n, entry.m) == (n, m)
    plan = np.array(entry.w).reshape(n, m)
    np.testing.assert_allclose(plan.sum(axis=1), w, atol=1e-12)
    np.testing.assert_allclose(plan.sum(axis=0), v, atol=1e-12)
    assert value == pytest.approx(float(np.sum(plan[plan > 0] * V[plan > 0])), rel=1e-15)
    # The duals price the cost -V on the plan's support.
    pi, rho = np.array(entry.pi), np.array(entry.rho)
    assert pi[0] == 0.0
    support = plan > 1e-12
    np.testing.assert_allclose((pi[:, None] + rho[None, :])[support], -V[support], atol=1e-9)
    # Child pairs are recorded before their parent, each with its own index.
    for i, j in itertools.product(range(n), range(m)):
        k = entry.child_idx[i * m + j]
        assert k < len(ctx.tape) - 1
        assert ctx.tape[k].P is left[i] and ctx.tape[k].Q is right[j]


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_sum_pair_cells_without_mass_add_nothing(bad):
    b = Builder()
    a0, a1 = b.leaf(0, [0.4, 0.6]), b.leaf(0, [bad, 1.0])
    c0, c1 = b.leaf(0, [0.7, 0.3]), b.leaf(0, [0.5, 0.5])
    value = morv.morv_crossterm(b.sum([a0, a1], [1.0, 0.0]), b.sum([c0, c1], [1.0, 0.0]))
    assert value == morv.morv_crossterm(a0, c0)


# ------------------------------------------------------------- product pairs

def expected_distance(leaf, metric):
    p = np.array([leaf.pmf_at(k) for k in range(leaf.support_size())])
    return float(p @ metric.pairwise(leaf.scope_var_c(), len(p)) @ p)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("n, m", [(3, 2), (2, 3), (3, 3), (4, 1)])
def test_product_pair_takes_the_best_assignment(seed, n, m):
    rng = np.random.default_rng(10 * seed + n)
    b = Builder()
    m0, m1 = PNormMetric(1.0, 1.0), PNormMetric(1.0, 2.0)
    p_kids = [b.leaf(i, table(rng, int(rng.integers(1, 5)))) for i in range(n)]
    q_kids = [b.leaf(i, table(rng, int(rng.integers(1, 5)))) for i in range(m)]
    P, Q = b.prod(p_kids), b.prod(q_kids)

    ctx = recording_context(m0, m1)
    value = ctx.solve(P, Q)
    V = leaf_values(ctx, p_kids, q_kids)
    d_p = np.array([expected_distance(c, m0) for c in p_kids])
    d_q = np.array([expected_distance(c, m1) for c in q_kids])
    pw = np.outer(d_p, d_q)
    # The node with more children is matched in full; try every matching.
    gain, best = -np.inf, None
    if n >= m:
        for rows in itertools.permutations(range(n), m):
            g = sum(V[rows[j], j] - pw[rows[j], j] for j in range(m))
            if g > gain:
                gain, best = g, {(rows[j], j) for j in range(m)}
    else:
        for cols in itertools.permutations(range(m), n):
            g = sum(V[i, cols[i]] - pw[i, cols[i]] for i in range(n))
            if g > gain:
                gain, best = g, {(i, cols[i]) for i in range(n)}
    assert value == pytest.approx(pw.sum() + gain, rel=1e-12)

    entry = ctx.tape[-1]
    assert isinstance(entry, morv._MORVProdProd)
    big, big_side = (P, 0) if n >= m else (Q, 1)
    assert entry.P is big and entry.side_P == big_side
    assert (entry.n, entry.m) == (max(n, m), min(n, m))
    pairs = set(zip(entry.row_ind, entry.col_ind))
    if n < m:
        pairs = {(c, r) for r, c in pairs}
    assert pairs == best
    np.testing.assert_allclose(entry.d_p, d_p if n >= m else d_q, rtol=1e-15)
    assert list(entry.p_children) == (p_kids if n >= m else q_kids)


def test_equal_child_counts_keep_the_requested_order():
    b = Builder()
    P = b.prod([b.leaf(i, [0.5, 0.5]) for i in range(3)])
    Q = b.prod([b.leaf(i, [0.2, 0.8]) for i in range(3)])
    ctx = recording_context()
    ctx._ed_node(P, 0)
    ctx._ed_node(Q, 1)
    ctx.couple_value(Q, P, 1, 0)
    assert ctx.tape[-1].P is Q and ctx.tape[-1].side_P == 1


def test_product_nodes_without_children_are_worth_zero():
    b = Builder()
    assert morv.morv_crossterm(b.prod([]), b.prod([])) == 0.0
    assert morv.morv_crossterm(b.prod([b.leaf(0, [0.5, 0.5])]), b.prod([])) == 0.0


@pytest.mark.parametrize("make_other", [
    lambda b: b.leaf(0, [0.5, 0.5]),
    lambda b: b.sum([b.leaf(0, [0.5, 0.5])], [1.0]),
])
def test_childless_product_cannot_be_coupled_with_a_leaf_or_sum(make_other):
    b = Builder()
    empty, other = b.prod([]), make_other(b)
    for c1, c2 in [(empty, other), (other, empty)]:
        with pytest.raises(ValueError, match=r"product node \d+ has no children"):
            morv.morv_crossterm(c1, c2)


# --------------------------------------------------------------- mixed pairs

@pytest.mark.parametrize("order", [0, 1])
def test_sum_with_leaf_mixes_over_the_children(order):
    rng = np.random.default_rng(5)
    b = Builder()
    kids = [b.leaf(0, table(rng, n)) for n in (2, 3, 1)]
    theta = table(rng, 3)
    S, L = b.sum(kids, theta), b.leaf(0, table(rng, 3))
    value = morv.morv_crossterm(S, L) if order == 0 else morv.morv_crossterm(L, S)
    parts = [morv.morv_crossterm(k, L) for k in kids]
    expected = 0.0
    for t, v in zip(theta, parts):
        expected = v * t + expected
    assert value == expected


def test_product_with_leaf_couples_the_best_child():
    rng = np.random.default_rng(8)
    b = Builder()
    L = b.leaf(0, table(rng, 3))
    tables = [table(rng, int(rng.integers(1, 5))) for _ in range(4)]
    kids = [b.leaf(v, t) for v, t in enumerate(tables)]
    R = b.prod(kids)
    m = PNormMetric()
    V = np.array([morv.morv_crossterm(k, L) for k in kids])
    d_p = np.array([expected_distance(k, m) for k in kids])
    d_q = expected_distance(L, m)
    best = int(np.argmax(V - d_q * d_p))
    ctx = recording_context()
    value = ctx.solve(R, L)
    assert value == pytest.approx(V[best] + d_q * (d_p.sum() - d_p[best]), rel=1e-12)
    entry = ctx.tape[-1]
    assert isinstance(entry, morv._MORVProdOther) and entry.best_idx == best
    assert entry.d_q == pytest.approx(d_q, rel=1e-15)


def test_product_with_leaf_ties_go_to_the_first_child():
    rng = np.random.default_rng(9)
    b = Builder()
    L = b.leaf(0, table(rng, 3))
    m = PNormMetric()
    candidates = [table(rng, 3) for _ in range(3)]
    probe = [b.leaf(0, t) for t in candidates]
    adjusted = [morv.morv_crossterm(k, L) - expected_distance(L, m) * expected_distance(k, m)
                for k in probe]
    order = np.argsort(adjusted)
    top, low1, low2 = (candidates[i] for i in (order[2], order[0], order[1]))
    # Children 1 and 3 are equal and better than the others.
    R = b.prod([b.leaf(0, low1), b.leaf(1, top), b.leaf(2, low2), b.leaf(3, top)])
    ctx = recording_context()
    ctx.solve(R, L)
    assert ctx.tape[-1].best_idx == 1


class Scaled(GroundMetric):
    """Distance f[var] between any two different values of a variable."""

    def __init__(self, factors):
        super().__init__()
        self.factors = factors

    def pairwise(self, var, n):
        return self.factors[var] * (1.0 - np.eye(n))

    def cross(self, var_a, var_b, n, m):
        return np.ones((n, m))


def test_product_with_leaf_takes_child_zero_when_nothing_beats_minus_1e300():
    b = Builder()
    R = b.prod([b.leaf(0, [0.5, 0.5]), b.leaf(1, [0.5, 0.5])])
    L = b.leaf(0, [0.5, 0.5])
    # Adjusted values: -2.5e300 for child 0, -2e300 for child 1; neither beats -1e300.
    ctx = recording_context(Scaled({0: -1e301, 1: -8e300}), PNormMetric())
    value = ctx.solve(R, L)
    assert ctx.tape[-1].best_idx == 0
    assert value == -5e300 + 0.5 * -4e300


def sum_prod_options(S, R, m0, m1):
    """The sum option and the product option of S (side 0) with R (side 1)."""
    ref = oracle(m0, m1)
    return ref._sum_option(S, R, 0, 1), ref._product_option(R, S, 1, 0)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("sum_first", [True, False])
def test_sum_with_product_takes_the_larger_option(seed, sum_first):
    rng = np.random.default_rng(seed)
    b = Builder()
    S = b.sum([b.leaf(int(rng.integers(2)), table(rng, int(rng.integers(1, 4)))) for _ in range(3)],
              table(rng, 3))
    R = b.prod([b.leaf(v, table(rng, int(rng.integers(1, 4)))) for v in range(int(rng.integers(1, 4)))])
    m0, m1 = PNormMetric(1.0, 1.0), PNormMetric(1.0, float(rng.integers(1, 4)))
    so, po = sum_prod_options(S, R, m0, m1)
    ctx = recording_context(m0, m1) if sum_first else recording_context(m1, m0)
    value = ctx.solve(S, R) if sum_first else ctx.solve(R, S)
    assert value == pytest.approx(max(so, po), rel=1e-12)
    entry = ctx.tape[-1]
    assert isinstance(entry, morv._MORVMaxSumProd)
    assert entry.P is S and entry.Q is R and entry.sum_node is S and entry.prod_node is R
    assert entry.sum_side == (0 if sum_first else 1)
    assert entry.max_winner == (0 if so >= po else 1)
    assert sum(entry.so_V[i] * entry.so_theta[i] for i in range(3)) == pytest.approx(so, rel=1e-12)


def test_sum_with_product_ties_take_the_sum_option():
    b = Builder()
    S = b.sum([b.leaf(0, [0.3, 0.7])], [1.0])
    R = b.prod([b.leaf(0, [0.6, 0.1, 0.3])])
    ctx = recording_context()
    value = ctx.solve(S, R)
    entry = ctx.tape[-1]
    assert entry.so_V[0] == value  # both options are the leaf pair's value
    assert entry.max_winner == 0


def test_sum_with_product_nan_takes_the_product_option():
    b = Builder()
    S = b.sum([b.leaf(0, [math.nan, 0.7])], [1.0])
    R = b.prod([b.leaf(0, [0.6, 0.1, 0.3])])
    ctx = recording_context()
    assert math.isnan(ctx.solve(S, R))
    assert ctx.tape[-1].max_winner == 1


# ------------------------------------------------------------ whole circuits

@pytest.mark.parametrize("seed", range(12))
def test_random_circuits_match_the_oracle(seed):
    rng = np.random.default_rng(100 + seed)
    c1 = random_circuit(rng, Builder(), 3)
    c2 = random_circuit(rng, Builder(), 3)
    m0, m1 = PNormMetric(1.0 + seed % 2, 1.0), PNormMetric(1.0 + seed % 2, 0.5 + seed % 3)
    value = morv.morv_crossterm(Circuit(c1), c2, metric1=m0, metric2=m1)
    assert value == pytest.approx(oracle(m0, m1).value(c1, c2), rel=1e-9, abs=1e-12)


def test_huge_scale_factors_scale_the_value():
    # Product pairs are matched on scores of about 1e20 here: large, but finite.
    rng = np.random.default_rng(0)

    def mixture_of_products(b):
        products = [b.prod([b.leaf(0, rng.dirichlet(np.ones(3))),
                            b.leaf(1, rng.dirichlet(np.ones(4)))]) for _ in range(2)]
        return b.sum(products, [0.4, 0.6])

    c1, c2 = mixture_of_products(Builder()), mixture_of_products(Builder(100))
    value = morv.morv_crossterm(c1, c2, 1.0, 1e10, 1e10)
    assert value == pytest.approx(1e20 * morv.morv_crossterm(c1, c2), rel=1e-12)
    assert morv.morv_crossterm(Circuit(c1).compile(), Circuit(c2).compile(), 1.0, 1e10,
                               1e10) == value


@pytest.mark.parametrize("seed", range(5))
def test_one_circuit_as_both_operands_equals_an_identical_copy(seed):
    rng = np.random.default_rng(200 + seed)
    c = random_circuit(rng, Builder(), 3)
    for args in [(1.0, 1.0, 3.0), (2.0, 0.5, 1.5)]:
        same = morv.morv_crossterm(c, c, *args)
        assert same == morv.morv_crossterm(c, copy_circuit(c), *args)
        ref = oracle(PNormMetric(args[0], args[1]), PNormMetric(args[0], args[2]))
        assert same == pytest.approx(ref.value(c, c), rel=1e-9, abs=1e-12)


def test_leaf_described_per_side():
    b = Builder()
    L = b.leaf(0, [0.2, 0.3, 0.5])
    ctx = recording_context(PNormMetric(1.0, 1.0), PNormMetric(1.0, 3.0))
    np.testing.assert_array_equal(ctx._get_leaf(L, 0)["dist"], PNormMetric(1.0, 1.0).pairwise(0, 3).ravel())
    np.testing.assert_array_equal(ctx._get_leaf(L, 1)["dist"], PNormMetric(1.0, 3.0).pairwise(0, 3).ravel())


def test_nothing_is_recorded_without_the_recording_flag():
    rng = np.random.default_rng(7)
    c1 = random_circuit(rng, Builder(), 3)
    c2 = random_circuit(rng, Builder(), 3)
    ctx = recording_context()
    ctx.recording = 0
    ctx.solve(c1, c2)
    assert ctx.tape == [] and ctx.etape == [] and ctx.tape_adjoints == []
    assert ctx._morv_idx_of(c1, c2, 0, 1) == NO_TAPE_IDX


# ------------------------------------------------------- context mechanics

@pytest.mark.parametrize("start", [5, 2**32 - 1])  # the largest ids make the all-ones key
def test_pair_key_puts_the_side0_id_high_and_the_memo_answers_either_order(start):
    A = CategoricalInputNode(start, 0, [0.5, 0.5])
    B = CategoricalInputNode(start, 1, [0.1, 0.9])
    key = (A.id << 32) | B.id
    assert morv.MORVContext._pair_key(A, B, 0, 1) == key == morv.MORVContext._pair_key(B, A, 1, 0)
    ctx = recording_context()
    value = ctx.solve(A, B)
    assert (ctx._memo_size, len(ctx.tape)) == (1, 1)
    assert ctx.couple_value(B, A, 1, 0) == value
    assert (ctx._memo_size, len(ctx.tape)) == (1, 1)
    assert ctx._morv_idx_of(B, A, 1, 0) == 0


class Counting(PNormMetric):
    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []

    def pairwise(self, var, n):
        self.calls.append((var, n))
        return super().pairwise(var, n)


def test_expected_distances_and_their_cache():
    b = Builder()
    shared = b.leaf(0, [0.2, 0.8])
    l3 = b.leaf(0, [0.1, 0.2, 0.7])
    s = b.sum([shared, l3, b.sum([], [])], [0.4, 0.6, 0.0])
    empty = b.prod([])
    root = b.sum([s, shared, empty], [1.0, 1.0, 1.0])  # a product's children share no variable
    metric = Counting(1.0, 2.0)
    ctx = morv.MORVContext()
    ctx.metric0 = ctx.metric1 = metric
    value = ctx._ed_node(root, 1)
    # One pairwise call per (variable, support size).
    assert sorted(metric.calls) == [(0, 2), (0, 3)]
    plain = PNormMetric(1.0, 2.0)
    assert value == pytest.approx(0.4 * expected_distance(shared, plain)
                                  + 0.6 * expected_distance(l3, plain)
                                  + expected_distance(shared, plain), rel=1e-14)
    assert ctx.d_lookup(1, empty) == 0.0
    order = ctx.d_2_order
    assert len(order) == len({id(n) for n in order}) == 6
    assert order.index(shared) < order.index(s) < order.index(root) == 5
    with pytest.raises(KeyError, match=f"expected distance missing on side 0 for node {root.id}"):
        ctx.d_lookup(0, root)


def test_d_lookup_names_the_side_and_the_node_id():
    b = Builder(start=17)
    node = b.leaf(0, [1.0])
    ctx = recording_context()
    with pytest.raises(KeyError, match="expected distance missing on side 1 for node 17"):
        ctx.d_lookup(1, node)


def test_pos_of_an_unknown_id_is_zero():
    ctx = morv.MORVContext()
    assert ctx._pos(Builder(start=9).leaf(0, [1.0]), 1) == 0


@pytest.mark.parametrize("n0, n1, reserved", [(3000, 3000, 8_000_000), (2000, 3000, 6_000_000)])
def test_memo_reservation_is_capped(n0, n1, reserved):
    b = Builder()
    ctx = recording_context()
    ctx.recording = 0
    ctx._ed_node(b.sum([b.leaf(0, [1.0]) for _ in range(n0 - 1)], [1.0 / (n0 - 1)] * (n0 - 1)), 0)
    ctx._ed_node(b.sum([b.leaf(0, [1.0]) for _ in range(n1 - 1)], [1.0 / (n1 - 1)] * (n1 - 1)), 1)
    ctx._reserve_memo()
    assert ctx._reserved_pairs == reserved
    fresh = morv.MORVContext()
    fresh._reserve_memo()
    assert fresh._reserved_pairs == 0


# ------------------------------------------------------------- entry points

def small_pair():
    b = Builder()
    c1 = b.sum([b.leaf(0, [0.2, 0.8]), b.leaf(0, [0.6, 0.4])], [0.5, 0.5])
    c2 = b.prod([b.leaf(0, [0.1, 0.3, 0.6]), b.leaf(1, [0.5, 0.5])])
    return c1, c2


def test_metrics_are_resolved_per_side():
    c1, c2 = small_pair()
    m = PNormMetric(2.0, 0.5)
    default = PNormMetric(1.0, 1.0)
    assert morv.morv_crossterm(c1, c2, metric1=m) == pytest.approx(oracle(m, default).value(c1, c2), rel=1e-12)
    assert morv.morv_crossterm(c1, c2, metric2=m) == pytest.approx(oracle(default, m).value(c1, c2), rel=1e-12)
    value = morv.morv_crossterm(c1, c2, 2.0, 1.0, 3.0)
    assert value == morv.morv_crossterm(c1, c2, metric1=PNormMetric(2.0, 1.0), metric2=PNormMetric(2.0, 3.0))
    assert value == morv.morv_crossterm(circuit2=c2, circuit1=c1, scale_factor_2=3.0, metric_p=2.0)
    assert morv.morv_crossterm(c1, c2, 1, 1, 1, None, None) == morv.morv_crossterm(c1, c2)
    # A given metric replaces the default: metric_p and the scale only need to be numbers.
    assert morv.morv_crossterm(c1, c2, 7.0, 9.0, 9.0, default, default) == morv.morv_crossterm(c1, c2)


def test_each_side_asks_its_metric_once_per_variable_and_size():
    b = Builder()
    c1 = b.sum([b.leaf(0, [0.5, 0.5]), b.leaf(0, [0.3, 0.7]), b.leaf(0, [0.2, 0.3, 0.5])], [0.2, 0.3, 0.5])
    c2 = b.sum([b.leaf(0, [0.4, 0.6]), b.leaf(1, [0.1, 0.9])], [0.5, 0.5])
    m0, m1 = Counting(1.0, 1.0), Counting(1.0, 1.0)
    morv.morv_crossterm(c1, c2, metric1=m0, metric2=m1)
    assert sorted(m0.calls) == [(0, 2), (0, 3)]
    assert sorted(m1.calls) == [(0, 2), (1, 2)]


@pytest.mark.parametrize("kwargs, type_name", [
    (dict(metric1=3), "int"),
    (dict(metric2="x"), "str"),
    (dict(metric1=3, metric2="x"), "int"),  # side 0 is resolved first
])
@pytest.mark.parametrize("fn", ["morv_crossterm", "morv_crossterm_and_grad", "morv_coupling_circuit"])
def test_a_metric_must_be_a_ground_metric(kwargs, type_name, fn):
    c1, c2 = small_pair()
    with pytest.raises(TypeError, match=rf"^Cannot convert {type_name} to \S*GroundMetric$"):
        getattr(morv, fn)(c1, c2, **kwargs)


def test_operand_checks():
    c1, c2 = small_pair()
    g = Circuit(c1).compile()
    pair_msg = "pairwise queries require both operands to be the same kind"
    for fn in (morv.morv_crossterm, morv.morv_crossterm_and_grad):
        for a, b in [(g, c2), (c1, g), (Circuit(c1), g)]:
            with pytest.raises(TypeError, match=pair_msg):
                fn(a, b, metric1=3)  # before the metric is looked at
        for a, b in [(None, c2), (c1, 5)]:
            with pytest.raises(TypeError, match="^expected a Circuit or CircuitNode$"):
                fn(a, b)
    with pytest.raises(TypeError, match="^expected a Circuit or CircuitNode for object-graph "
                                        "queries; use CompiledCircuit methods for the fast path$"):
        morv.morv_coupling_circuit(g, Circuit(c2).compile())
    assert morv.morv_crossterm(Circuit(c1), c2) == morv.morv_crossterm(c1, Circuit(c2))


@pytest.mark.parametrize("call", [
    lambda f, a, b: f(a),
    lambda f, a, b: f(a, b, 1.0, 1.0, 1.0, None, None, None),
    lambda f, a, b: f(a, b, metric3=None),
    lambda f, a, b: f(a, b, circuit1=a),
    lambda f, a, b: f(a, b, "two"),
    lambda f, a, b: f(a, b, scale_factor_2=None),
])
@pytest.mark.parametrize("fn", ["morv_crossterm", "morv_crossterm_and_grad", "morv_coupling_circuit"])
def test_malformed_calls_raise_type_error(call, fn):
    c1, c2 = small_pair()
    with pytest.raises(TypeError):
        call(getattr(morv, fn), c1, c2)


def test_module_surface():
    for name in ["_MORVLeaf", "_MORVSumSum", "_MORVProdProd", "_MORVSumOther", "_MORVProdOther",
                 "_MORVMaxSumProd", "MORVContext", "morv_crossterm", "morv_crossterm_and_grad",
                 "morv_coupling_circuit"]:
        assert hasattr(morv, name)
    assert morv.np is np
    from tavro.queries._engine import CoupleContext, TapeEntry
    assert issubclass(morv.MORVContext, CoupleContext)
    assert issubclass(morv._MORVLeaf, TapeEntry)
    for fn in (morv.morv_crossterm, morv.morv_crossterm_and_grad, morv.morv_coupling_circuit):
        assert fn.__doc__.startswith(
            fn.__name__ + "(circuit1, circuit2, metric_p=1.0, scale_factor_1=1.0, "
            "scale_factor_2=1.0, metric1=None, metric2=None)")


# ------------------------------------------------------------------- depth

def test_a_chain_of_depth_100000_is_answered():
    b = Builder()
    depth = 100_000
    chain1, chain2 = b.leaf(0, [0.3, 0.7]), b.leaf(0, [0.6, 0.1, 0.3])
    leaf_value = morv.morv_crossterm(chain1, chain2)
    for _ in range(depth):
        chain1 = b.sum([chain1], [1.0])
        chain2 = b.sum([chain2], [1.0])
    assert morv.morv_crossterm(Circuit(chain1), Circuit(chain2)) == leaf_value
    assert morv.morv_crossterm(chain1, b.leaf(0, [0.6, 0.1, 0.3])) == leaf_value


def test_a_product_chain_of_depth_100000_is_answered():
    b = Builder()
    chain, other = b.leaf(0, [0.3, 0.7]), b.leaf(1, [0.6, 0.1, 0.3])
    leaf_value = morv.morv_crossterm(chain, other)
    for _ in range(100_000):
        chain = b.prod([chain])
    assert morv.morv_crossterm(other, chain) == leaf_value


def test_a_context_in_a_reference_cycle_is_collected():
    import gc

    freed = []

    class Owning(PNormMetric):
        def __del__(self):
            freed.append(True)

    metric = Owning()
    ctx = morv.MORVContext()
    ctx.metric0 = metric
    metric.ctx = ctx
    del ctx, metric
    gc.collect()
    assert freed == [True]


def test_tape_entries_outlive_a_reset_with_their_nodes():
    # An entry handed to Python shares ownership with the tape and holds its
    # two nodes, so dropping the tape and the circuits leaves it readable.
    a = SumNode(2, [CategoricalInputNode(0, 0, [0.5, 0.5]), CategoricalInputNode(1, 0, [0.2, 0.8])],
                [0.5, 0.5])
    b = SumNode(5, [CategoricalInputNode(3, 0, [0.1, 0.9]), CategoricalInputNode(4, 0, [0.6, 0.4])],
                [0.3, 0.7])
    ctx = morv.MORVContext()
    ctx.metric0, ctx.metric1 = PNormMetric(1.0, 1.0), PNormMetric(1.0, 1.0)
    ctx.recording = 1
    ctx.solve(a, b)
    entry = ctx.tape[-1]
    ctx.reset_morv()
    del a, b
    assert (entry.P.id, entry.Q.id, entry.n) == (2, 5, 2)
