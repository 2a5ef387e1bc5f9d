"""Wasserstein objective W_p^p over object graphs (tavro.queries.dru).

Oracles: POT's exact optimal transport (ot.emd2) between leaf tables and
between the brute-force joint distributions of small circuits, and central
finite differences for the subgradients.
"""

import itertools

import numpy as np
import ot
import pytest

from tavro.circuit import Circuit
from tavro.metrics import GroundMetric, PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import dru


# ---------------------------------------------------------------------------
# Small compatible circuits, described as records so that they can be rebuilt
# with perturbed parameters and enumerated by brute force.
#
# records: {id: ("sum", child_ids, weights) | ("prod", child_ids) |
#               ("leaf", var, table)}, plus the root id.


def random_vtree(rng, variables):
    """A random binary split of the variables; a leaf of the tree is
    ("var", v, as_sum): a leaf node, or a sum over leaves of v."""
    if len(variables) == 1:
        return ("var", variables[0], bool(rng.integers(2)))
    cut = int(rng.integers(1, len(variables)))
    return ("split", random_vtree(rng, variables[:cut]), random_vtree(rng, variables[cut:]))


class CircuitGrower:
    """Grows one circuit over a vtree; two grown over the same vtree are
    compatible (their sum and product nodes pair up). Child counts, leaf
    cardinalities, parameters and the order of product children are drawn
    per circuit; `share` lets products reuse a sub-circuit already grown for
    the same part of the vtree (a DAG, never two identical siblings)."""

    def __init__(self, rng, first_id, cards, share=False, max_children=3):
        self.rng = rng
        self.next_id = first_id
        self.cards = cards
        self.share = share
        self.max_children = max_children
        self.records = {}
        self.grown = {}  # vtree part -> ids grown for it

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def leaf(self, var):
        nid = self.new_id()
        table = self.rng.dirichlet(np.ones(self.cards[var]))
        self.records[nid] = ("leaf", var, list(table))
        return nid

    def sum_of(self, make_child):
        k = int(self.rng.integers(1, self.max_children + 1))
        kids = [make_child() for _ in range(k)]
        nid = self.new_id()
        self.records[nid] = ("sum", kids, list(self.rng.dirichlet(np.ones(k))))
        return nid

    def part(self, tree):
        """A node for a vtree part below a product."""
        earlier = self.grown.setdefault(id(tree), [])
        if self.share and earlier and self.rng.random() < 0.5:
            return earlier[int(self.rng.integers(len(earlier)))]
        nid = self.grow(tree)
        earlier.append(nid)
        return nid

    def grow(self, tree):
        if tree[0] == "var":
            _, var, as_sum = tree
            return self.sum_of(lambda: self.leaf(var)) if as_sum else self.leaf(var)
        _, left, right = tree

        def product():
            kids = [self.part(left), self.part(right)]
            self.rng.shuffle(kids)
            nid = self.new_id()
            self.records[nid] = ("prod", kids)
            return nid

        return self.sum_of(product)


def random_pair(seed, n_vars=3, max_card=3, share=False, same_cards=True):
    """Two compatible random circuits as (records1, root1, records2, root2)."""
    rng = np.random.default_rng(seed)
    variables = list(range(n_vars))
    tree = random_vtree(rng, variables)
    cards1 = {v: int(rng.integers(2, max_card + 1)) for v in variables}
    cards2 = cards1 if same_cards else {v: int(rng.integers(2, max_card + 1)) for v in variables}
    g1 = CircuitGrower(rng, 0, cards1, share)
    root1 = g1.grow(tree)
    g2 = CircuitGrower(rng, 1000, cards2, share)
    root2 = g2.grow(tree)
    return g1.records, root1, g2.records, root2


def build(records, root):
    nodes = {}

    def make(nid):
        if nid not in nodes:
            rec = records[nid]
            if rec[0] == "leaf":
                nodes[nid] = CategoricalInputNode(nid, rec[1], rec[2])
            elif rec[0] == "sum":
                nodes[nid] = SumNode(nid, [make(c) for c in rec[1]], rec[2])
            else:
                nodes[nid] = ProductNode(nid, [make(c) for c in rec[1]])
        return nodes[nid]

    return Circuit(make(root))


def cardinalities(records):
    return {rec[1]: len(rec[2]) for rec in records.values() if rec[0] == "leaf"}


def joint(records, root):
    """Every assignment of the circuit's variables with its probability."""
    cards = cardinalities(records)
    variables = sorted(cards)

    def value(nid, x):
        rec = records[nid]
        if rec[0] == "leaf":
            return rec[2][x[rec[1]]]
        if rec[0] == "sum":
            return sum(w * value(c, x) for c, w in zip(rec[1], rec[2]))
        return np.prod([value(c, x) for c in rec[1]])

    points = [dict(zip(variables, vals))
              for vals in itertools.product(*(range(cards[v]) for v in variables))]
    return points, np.array([value(root, x) for x in points])


def exact_wasserstein(recs1, root1, recs2, root2, metric_p, scale):
    """W_p^p between the two joint distributions under the additive ground
    cost sum_v (scale * |x_v - y_v|) ** metric_p."""
    xs, px = joint(recs1, root1)
    ys, py = joint(recs2, root2)
    cost = np.array([[sum((scale * abs(x[v] - y[v])) ** metric_p for v in x) for y in ys]
                     for x in xs])
    return ot.emd2(px, py, cost)


def perturbed(records, direction, t):
    """The records with parameters moved by t * direction (id -> array)."""
    out = dict(records)
    for nid, d in direction.items():
        rec = records[nid]
        if rec[0] == "sum":
            out[nid] = ("sum", rec[1], list(np.asarray(rec[2]) + t * d))
        else:
            out[nid] = ("leaf", rec[1], list(np.asarray(rec[2]) + t * d))
    return out


def total_preserving_direction(records, rng):
    """A random direction for every sum node's weights and every leaf's table
    that keeps each of their totals unchanged."""
    direction = {}
    for nid, rec in records.items():
        if rec[0] in ("sum", "leaf"):
            size = len(rec[2])
            d = rng.normal(size=size)
            direction[nid] = d - d.mean()
    return direction


def directional(grads, direction):
    total = 0.0
    for nid, d in direction.items():
        arr = grads.sum_grads.get(nid)
        if arr is None:
            arr = grads.cat_grads.get(nid)
        if arr is not None:
            total += float(np.dot(arr, d))
    return total


def pmetric_cost(n, m, metric_p, scale):
    i = np.arange(n)[:, None]
    j = np.arange(m)[None, :]
    return (scale * np.abs(i - j).astype(float)) ** metric_p


# ---------------------------------------------------------------------------
# Values against exact optimal transport.


@pytest.mark.parametrize("metric_p, scale, n, m, seed", [
    (1.0, 1.0, 3, 3, 0),
    (2.0, 0.5, 4, 4, 1),
    (1.5, 2.0, 5, 3, 2),
    (3.0, 1.0, 2, 6, 3),
])
def test_leaf_pair_is_optimal_transport_on_the_line(metric_p, scale, n, m, seed):
    rng = np.random.default_rng(seed)
    p, q = rng.dirichlet(np.ones(n)), rng.dirichlet(np.ones(m))
    a = CategoricalInputNode(0, 0, list(p))
    b = CategoricalInputNode(1, 1, list(q))  # another variable: no check is made
    expected = ot.emd2(p, q, pmetric_cost(n, m, metric_p, scale))
    assert dru.dru_distance(a, b, metric_p, scale) == pytest.approx(expected, rel=1e-12, abs=1e-14)
    assert dru.dru_distance(Circuit(a), Circuit(b), metric_p=metric_p,
                            scale_factor=scale) == dru.dru_distance(a, b, metric_p, scale)


@pytest.mark.parametrize("seed", range(12))
def test_value_bounds_exact_wasserstein_between_joints(seed):
    rng = np.random.default_rng(100 + seed)
    metric_p = float(rng.choice([1.0, 2.0]))
    scale = float(rng.uniform(0.5, 2.0))
    recs1, r1, recs2, r2 = random_pair(seed, n_vars=1 + seed % 3, share=seed % 2 == 1,
                                       same_cards=seed % 4 != 3)
    value = dru.dru_distance(build(recs1, r1), build(recs2, r2), metric_p, scale)
    exact = exact_wasserstein(recs1, r1, recs2, r2, metric_p, scale)
    assert value >= exact - 1e-9
    assert dru.dru_distance(build(recs1, r1), build(recs1, r1), metric_p, scale) >= -1e-12


def test_mixtures_of_one_variable_match_exact_transport_when_plans_are_monotone():
    # Sum nodes over point masses: the coupling of the mixtures is the optimal
    # transport between the weights, with point-to-point distances as costs.
    def mixture(first_id, points, weights, card):
        kids = [CategoricalInputNode(first_id + k, 0, list(np.eye(card)[x]))
                for k, x in enumerate(points)]
        return SumNode(first_id + 100, kids, weights)

    p = mixture(0, [0, 2, 3], [0.5, 0.2, 0.3], 4)
    q = mixture(10, [1, 3], [0.6, 0.4], 4)
    cost = pmetric_cost(4, 4, 2.0, 1.0)[[0, 2, 3]][:, [1, 3]]
    expected = ot.emd2([0.5, 0.2, 0.3], [0.6, 0.4], cost)
    assert dru.dru_distance(p, q, 2.0) == pytest.approx(expected, rel=1e-12)


# ---------------------------------------------------------------------------
# Gradients against finite differences.


@pytest.mark.parametrize("seed", range(10))
def test_gradient_matches_finite_differences(seed):
    rng = np.random.default_rng(200 + seed)
    metric_p = float(rng.choice([1.0, 2.0]))
    scale = float(rng.uniform(0.5, 2.0))
    recs1, r1, recs2, r2 = random_pair(300 + seed, n_vars=1 + seed % 3, share=seed % 2 == 0)
    c1 = build(recs1, r1)
    value, grads = dru.dru_distance_and_grad(c1, build(recs2, r2), metric_p, scale)
    assert grads.value == value
    direction = total_preserving_direction(recs2, rng)
    h = 1e-6

    def f(t):
        return dru.dru_distance(c1, build(perturbed(recs2, direction, t), r2), metric_p, scale)

    fd = (f(h) - f(-h)) / (2 * h)
    assert directional(grads, direction) == pytest.approx(fd, rel=1e-5, abs=1e-7)
    # Only nodes of circuit2 receive gradients.
    assert set(grads.sum_grads) | set(grads.cat_grads) <= set(recs2)
    for nid, arr in grads.sum_grads.items():
        assert recs2[nid][0] == "sum" and arr.shape == (len(recs2[nid][2]),)
    for nid, arr in grads.cat_grads.items():
        assert recs2[nid][0] == "leaf" and arr.shape == (len(recs2[nid][2]),)


def test_gradient_calls_are_independent():
    recs1, r1, recs2, r2 = random_pair(7, share=True)
    c1, c2 = build(recs1, r1), build(recs2, r2)
    v1, g1 = dru.dru_distance_and_grad(c1, c2)
    v2, g2 = dru.dru_distance_and_grad(c1.root, c2.root)
    assert v1 == v2 == dru.dru_distance(c1, c2)
    for a, b in ((g1.sum_grads, g2.sum_grads), (g1.cat_grads, g2.cat_grads)):
        assert list(a) == list(b)
        for k in a:
            assert np.array_equal(a[k], b[k])
            a[k][:] = 99.0
        assert not any(np.array_equal(a[k], b[k]) for k in a)


# ---------------------------------------------------------------------------
# Errors.


def unbalanced_pair():
    def sum_node(first_id, weights):
        kids = [CategoricalInputNode(first_id + k, 0, [0.5, 0.5]) for k in range(len(weights))]
        return SumNode(first_id + 10, kids, weights)

    return sum_node(0, [0.3, 0.7]), sum_node(100, [0.5, 0.6])


def test_unbalanced_weights_raise_the_transport_error():
    p, q = unbalanced_pair()
    message = r"^transport: unbalanced marginals \(supply=1\.0, demand=1\.1\)$"
    with pytest.raises(ValueError, match=message):
        dru.dru_distance(p, q)
    with pytest.raises(ValueError, match=message):
        dru.dru_distance_and_grad(p, q)


def test_weights_balanced_at_another_total_are_used_as_stored():
    a = [CategoricalInputNode(k, 0, [0.2, 0.8]) for k in range(2)]
    b = [CategoricalInputNode(10 + k, 0, [0.7, 0.3]) for k in range(2)]
    doubled = dru.dru_distance(SumNode(5, a, [0.6, 1.4]), SumNode(15, b, [1.0, 1.0]))
    assert doubled == pytest.approx(2 * dru.dru_distance(a[0], b[0]), rel=1e-12)


def kinds_pair(kind1, kind2):
    def node(kind, nid):
        leaf = CategoricalInputNode(nid + 1, 0, [0.5, 0.5])
        return {"sum": lambda: SumNode(nid, [leaf], [1.0]),
                "prod": lambda: ProductNode(nid, [leaf]),
                "leaf": lambda: leaf}[kind]()

    return node(kind1, 0), node(kind2, 10)


@pytest.mark.parametrize("kind1, kind2, names", [
    ("sum", "prod", ("SumNode", "ProductNode")),
    ("prod", "leaf", ("ProductNode", "CategoricalInputNode")),
    ("leaf", "sum", ("CategoricalInputNode", "SumNode")),
])
def test_mismatched_kinds_raise(kind1, kind2, names):
    p, q = kinds_pair(kind1, kind2)
    message = f"^DRU incompatible: cannot couple {names[0]} with {names[1]}$"
    with pytest.raises(ValueError, match=message):
        dru.dru_distance(p, q)
    with pytest.raises(ValueError, match=message):
        dru.dru_distance_and_grad(p, q)


def test_products_over_different_scopes_raise():
    p = ProductNode(0, [CategoricalInputNode(1, 0, [0.5, 0.5]), CategoricalInputNode(2, 1, [0.5, 0.5])])
    q = ProductNode(10, [CategoricalInputNode(11, 0, [0.5, 0.5]), CategoricalInputNode(12, 2, [0.5, 0.5])])
    with pytest.raises(ValueError, match="^DRU incompatible: "):
        dru.dru_distance(p, q)


def test_operand_and_metric_errors():
    leaf = CategoricalInputNode(0, 0, [0.5, 0.5])
    compiled = Circuit(leaf).compile()
    pair_message = ("pairwise queries require both operands to be the same kind: either both "
                    "Circuit/CircuitNode or both CompiledCircuit")
    for a, b in ((leaf, compiled), (compiled, Circuit(leaf))):
        with pytest.raises(TypeError) as err:
            dru.dru_distance(a, b, metric=3)  # operand forms are checked before the metric
        assert str(err.value) == pair_message
    for a, b in ((None, leaf), (leaf, "x")):
        with pytest.raises(TypeError, match="^expected a Circuit or CircuitNode$"):
            dru.dru_distance(a, b)
    for fn in (dru.dru_distance, dru.dru_distance_and_grad):
        with pytest.raises(TypeError) as err:
            fn(leaf, leaf, metric=3)
        assert str(err.value) == f"Cannot convert int to {GroundMetric.__name__}"
    with pytest.raises(TypeError):
        dru.dru_distance(leaf, leaf, metric_p="2")
    with pytest.raises(TypeError):
        dru.dru_distance(leaf, leaf, 1.0, 1.0, None, 5)
    with pytest.raises(TypeError):
        dru.dru_distance(leaf, leaf, p=2.0)


# ---------------------------------------------------------------------------
# Ground metrics.


def test_metric_argument_replaces_the_default():
    p = CategoricalInputNode(0, 0, [0.1, 0.2, 0.7])
    q = CategoricalInputNode(1, 0, [0.5, 0.4, 0.1])
    base = dru.dru_distance(p, q, 2.0, 0.5)
    assert dru.dru_distance(p, q, metric=PNormMetric(2.0, 0.5)) == base
    # metric_p and scale_factor only need to convert when a metric is given.
    assert dru.dru_distance(p, q, 7, 9, PNormMetric(2.0, 0.5)) == base

    class Tripled(GroundMetric):
        def pairwise(self, var, n):
            return self.cross(var, var, n, n)

        def cross(self, var_a, var_b, n, m):
            return 3.0 * np.abs(np.arange(n)[:, None] - np.arange(m)[None, :])

    assert dru.dru_distance(p, q, metric=Tripled()) == pytest.approx(dru.dru_distance(p, q, 1.0, 3.0))
    v, g = dru.dru_distance_and_grad(p, q, metric=Tripled())
    v3, g3 = dru.dru_distance_and_grad(p, q, 1.0, 3.0)
    assert v == pytest.approx(v3) and np.allclose(g.cat_grads[1], g3.cat_grads[1])


def test_metric_errors_propagate_unchanged():
    class Broken(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            raise KeyError("no distance for these variables")

    p, q = CategoricalInputNode(0, 0, [0.5, 0.5]), CategoricalInputNode(1, 0, [0.2, 0.8])
    with pytest.raises(KeyError, match="no distance"):
        dru.dru_distance(p, q, metric=Broken())
    with pytest.raises(KeyError, match="no distance"):
        dru.dru_distance_and_grad(SumNode(5, [p], [1.0]), SumNode(6, [q], [1.0]), metric=Broken())


# ---------------------------------------------------------------------------
# The recursion: shared pairs, the tape, deep circuits.


def test_shared_pair_is_valued_and_recorded_once():
    shared1 = CategoricalInputNode(0, 0, [0.3, 0.7])
    shared2 = CategoricalInputNode(10, 0, [0.6, 0.4])
    p = SumNode(1, [ProductNode(2, [shared1, CategoricalInputNode(3, 1, [0.5, 0.5])]),
                    ProductNode(4, [shared1, CategoricalInputNode(5, 1, [0.9, 0.1])])], [0.4, 0.6])
    q = SumNode(11, [ProductNode(12, [CategoricalInputNode(13, 1, [0.2, 0.8]), shared2])], [1.0])
    ctx = dru.DRUContext()
    ctx.reset_base()
    ctx.metric = PNormMetric(1.0, 1.0)
    ctx.recording = 1
    value = ctx.couple_value(p, q, 0, 1)
    pairs = ctx.tape_pairs
    assert len(pairs) == len(set(pairs))
    assert pairs[-1] == (1, 11)
    assert pairs.count((0, 10)) == 1
    assert value == dru.dru_distance(p, q)


def test_zero_mass_plan_entries_pass_no_gradient():
    # Children of weight 0 receive plan mass 0: their pairs keep adjoint 0.0 and
    # their reverse rules are skipped, so they get no gradient array at all.
    def sum_of_sums(first_id, tables):
        kids = [SumNode(first_id + k, [CategoricalInputNode(first_id + 10 + k, 0, t)], [1.0])
                for k, t in enumerate(tables)]
        return SumNode(first_id + 50, kids, [1.0, 0.0])

    p = sum_of_sums(0, [[0.2, 0.8], [0.5, 0.5]])
    q = sum_of_sums(100, [[0.6, 0.4], [0.1, 0.9]])
    value, grads = dru.dru_distance_and_grad(p, q)
    assert value == pytest.approx(0.4)
    assert set(grads.sum_grads) == {150, 100}
    assert set(grads.cat_grads) == {110}


def chain(first_id, depth, table):
    node = CategoricalInputNode(first_id, 0, table)
    for k in range(1, depth + 1):
        node = SumNode(first_id + k, [node], [1.0]) if k % 2 else ProductNode(first_id + k, [node])
    return Circuit(node)


def test_deep_chain_is_answered():
    c1, c2 = chain(0, 100_000, [0.3, 0.7]), chain(0, 100_000, [0.6, 0.4])
    assert dru.dru_distance(c1, c2) == pytest.approx(0.3)
    value, grads = dru.dru_distance_and_grad(c1, c2)
    assert value == pytest.approx(0.3)
    assert len(grads.sum_grads) == 50_000
    assert np.allclose(grads.cat_grads[0], [1.0, 0.0])


# ---------------------------------------------------------------------------
# The module.


def test_module_surface():
    for name in ("_DRULeaf", "_DRUSumSum", "_DRUProdProd", "DRUContext", "_FlatDRUContext",
                 "dru_distance", "dru_distance_and_grad"):
        assert hasattr(dru, name)
    assert dru.np is np
    assert dru.dru_distance.__doc__.splitlines()[0] == (
        "dru_distance(circuit1, circuit2, double metric_p=1.0, double scale_factor=1.0, "
        "metric=None) -> double")
    assert dru.dru_distance_and_grad.__doc__.splitlines()[0] == (
        "dru_distance_and_grad(circuit1, circuit2, double metric_p=1.0, double scale_factor=1.0, "
        "metric=None) -> tuple")
    for doc in (dru.dru_distance.__doc__, dru.dru_distance_and_grad.__doc__):
        assert "Args:" in doc and "Returns:" in doc


def test_import_binds_the_solvers_in_a_fresh_interpreter():
    import subprocess
    import sys

    code = ("import sys, tavro.queries.dru; "
            "assert 'tavro.solvers.transport' in sys.modules; "
            "assert 'tavro.solvers.northwest' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_tape_entries_made_from_python_fail_cleanly():
    ctx = dru.DRUContext()
    for cls in (dru._DRULeaf, dru._DRUSumSum):
        with pytest.raises(ValueError):
            cls().backward(ctx, 1.0)
    dru._DRUProdProd().backward(ctx, 1.0)
    with pytest.raises(TypeError):
        ctx.couple_value(CategoricalInputNode(0, 0, [1.0]), CategoricalInputNode(1, 0, [1.0]), 0, 1)
