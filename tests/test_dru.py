"""Wasserstein objective W_p^p over object graphs (tavro.queries.dru).

Oracles: POT's exact optimal transport (ot.emd2) between leaf tables and
between the brute-force joint distributions of small circuits, and central
finite differences for the subgradients.
"""

import itertools

import numpy as np
import ot
import pytest

import randcircuits as rc
from tavro.circuit import Circuit
from tavro.metrics import GroundMetric, PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import dru


# Random compatible pairs: (seed, style, same_shape, realize options). Weights
# and tables are normalised, so that every sum pair balances.
CASES = [
    (1, "mixture", True, {}),
    (2, "tree", True, {"share": 0.4}),
    (3, "deep", True, {}),
    (4, "spine", True, {"zero_weights": 0.3, "zero_probs": 0.3}),
    (5, "tree", False, {"share": 0.3, "zero_weights": 0.2}),
    (6, "deep", False, {"zero_probs": 0.4, "share": 0.3}),
    (7, "mixture", False, {"zero_weights": 0.3, "zero_probs": 0.3, "share": 0.5}),
    (8, "spine", False, {"share": 0.3}),
    (9, "deep", True, {"zero_weights": 0.4, "zero_probs": 0.5, "share": 0.4}),
]

# Generic points for finite differences: no zero weights or probabilities.
GENERIC_CASES = [case for case in CASES if not {"zero_weights", "zero_probs"} & set(case[3])] + [
    (10, "tree", False, {"share": 0.5}),
    (11, "deep", False, {}),
]


def case_id(case):
    return f"{case[1]}-{case[0]}"


def pair(case, n_vars=3, cards2=None):
    """Two compatible circuits and the cardinalities of each; cards2 gives the
    second circuit other cardinalities."""
    seed, style, same_shape, options = case
    cards = rc.random_cards(seed, n_vars)
    plan = rc.random_plan(seed, n_vars, style)
    shape2 = seed if same_shape else 1000 * seed + 2
    c1 = rc.realize(plan, cards, seed, 7919 * seed + 1, shuffle_products=not same_shape,
                    **options)
    c2 = rc.realize(plan, cards2 or cards, shape2, 7919 * seed + 2,
                    shuffle_products=not same_shape, first_id=10_000, **options)
    return c1, c2, cards, cards2 or cards


def exact_wasserstein(c1, c2, n_vars, cards1, cards2, metric_p, scale):
    """W_p^p between the two joint distributions under the additive ground cost
    sum over variables of (scale * |x_v - y_v|) ** metric_p."""
    px = rc.joint(c1, n_vars, cards1).ravel()
    py = rc.joint(c2, n_vars, cards2).ravel()
    xs = np.array(list(itertools.product(*(range(c) for c in cards1[:n_vars]))))
    ys = np.array(list(itertools.product(*(range(c) for c in cards2[:n_vars]))))
    cost = sum((scale * np.abs(xs[:, v][:, None] - ys[:, v][None, :])) ** metric_p
               for v in range(n_vars))
    return ot.emd2(px, py, cost)


def total_preserving_direction(circuit, rng):
    """A random direction for every sum node's weights and every leaf's table
    that keeps each of their totals unchanged: {node id: array}."""
    direction = {}
    for node in rc.nodes_bottom_up(circuit):
        if node.node_kind == rc.SUM:
            size = node.num_children()
        elif node.node_kind == rc.LEAF:
            size = node.support_size()
        else:
            continue
        d = rng.normal(size=size)
        direction[node.id] = d - d.mean()
    return direction


def moved(circuit, direction, t):
    """A copy of the circuit (same ids and sharing) with every weight vector and
    table moved by t * direction[id]."""
    copies = {}
    for node in rc.nodes_bottom_up(circuit):
        d = t * direction.get(node.id, 0.0)
        if node.node_kind == rc.LEAF:
            copy = CategoricalInputNode(node.id, node.scope_var_c(), list(rc.leaf_table(node) + d))
        elif node.node_kind == rc.SUM:
            copy = SumNode(node.id, [copies[id(c)] for c in node.children()],
                           list(np.asarray(node.parameters_list()) + d))
        else:
            copy = ProductNode(node.id, [copies[id(c)] for c in node.children()])
        copies[id(node)] = copy
    return Circuit(copies[id(rc.root_of(circuit))])


def directional(grads, direction):
    """The derivative along `direction` that the gradient dictionaries give."""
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


METRICS = [(1.0, 1.0), (2.0, 0.7), (1.0, 1.6), (2.0, 1.3)]


@pytest.mark.parametrize("n_vars", [1, 2, 3])
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_value_bounds_exact_wasserstein_between_joints(case, n_vars):
    # The recursion builds a coupling of the two joints, so its cost is never
    # below the optimal one.
    metric_p, scale = METRICS[case[0] % len(METRICS)]
    c1, c2, cards1, cards2 = pair(case, n_vars)
    value = dru.dru_distance(c1, c2, metric_p, scale)
    exact = exact_wasserstein(c1, c2, n_vars, cards1, cards2, metric_p, scale)
    assert value >= exact - 1e-9
    assert dru.dru_distance(c1, c1, metric_p, scale) >= 0.0


@pytest.mark.parametrize("case", CASES[:4], ids=case_id)
def test_value_bound_with_other_cardinalities_in_circuit2(case):
    c1, c2, cards1, cards2 = pair(case, 2, cards2=[4, 5])
    value = dru.dru_distance(c1, c2, 2.0, 0.5)
    assert value >= exact_wasserstein(c1, c2, 2, cards1, cards2, 2.0, 0.5) - 1e-9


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


def test_wide_mixtures_of_point_masses_give_the_exact_distance():
    # 80 point masses with Gaussian-shaped weights against the same moved by 32:
    # the sum pair's transport problem has masses far below what the solver's
    # perturbation of the marginals adds up to.
    count, shift = 80, 32
    card = count + shift
    weights = np.exp(-(np.arange(count) - count / 2) ** 2 / (2.0 * 8.0 ** 2))
    weights /= weights.sum()

    def mixture(first_id, offset):
        kids = [CategoricalInputNode(first_id + k, 0, list(np.eye(card)[k + offset]))
                for k in range(count)]
        return SumNode(first_id + count, kids, list(weights))

    p, q = mixture(0, 0), mixture(1000, shift)
    px, py = (rc.joint(node, 1, [card]) for node in (p, q))
    points = np.arange(card, dtype=float)
    exact = ot.emd2(px, py, np.abs(points[:, None] - points[None, :]))
    assert exact == pytest.approx(shift, rel=1e-12)
    assert dru.dru_distance(p, q, 1.0) == pytest.approx(exact, rel=1e-12)
    assert dru.dru_distance(Circuit(p).compile(), Circuit(q).compile(), 1.0) == pytest.approx(
        exact, rel=1e-12)


# ---------------------------------------------------------------------------
# Gradients against finite differences.


@pytest.mark.parametrize("n_vars", [1, 3])
@pytest.mark.parametrize("case", GENERIC_CASES, ids=case_id)
def test_gradient_matches_finite_differences(case, n_vars):
    metric_p, scale = METRICS[case[0] % len(METRICS)]
    c1, c2, _, _ = pair(case, n_vars)
    value, grads = dru.dru_distance_and_grad(c1, c2, metric_p, scale)
    assert grads.value == value
    direction = total_preserving_direction(c2, np.random.default_rng(case[0]))
    h = 1e-6

    def f(t):
        return dru.dru_distance(c1, moved(c2, direction, t), metric_p, scale)

    fd = (f(h) - f(-h)) / (2 * h)
    assert directional(grads, direction) == pytest.approx(fd, rel=1e-5, abs=1e-7)
    # Only nodes of circuit2 receive gradients, one entry per weight or value.
    nodes2 = {node.id: node for node in rc.nodes_bottom_up(c2)}
    for nid, arr in grads.sum_grads.items():
        assert nodes2[nid].node_kind == rc.SUM and arr.shape == (nodes2[nid].num_children(),)
    for nid, arr in grads.cat_grads.items():
        assert nodes2[nid].node_kind == rc.LEAF and arr.shape == (nodes2[nid].support_size(),)


def test_gradient_calls_are_independent():
    c1, c2, _, _ = pair(CASES[1])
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


def test_nodes_without_children():
    with pytest.raises(ValueError, match="^transport: empty marginals$"):
        dru.dru_distance(SumNode(0, [], []), SumNode(1, [], []))
    assert dru.dru_distance_and_grad(ProductNode(0, []), ProductNode(1, []))[0] == 0.0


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


@pytest.mark.parametrize("kind", ["sum", "prod"])
def test_deep_chain_is_answered(kind):
    c1 = rc.chain(100_000, kind, table=(0.3, 0.7))
    c2 = rc.chain(100_000, kind, table=(0.6, 0.4))
    assert dru.dru_distance(c1, c2) == pytest.approx(0.3)
    value, grads = dru.dru_distance_and_grad(c1, c2)
    assert value == pytest.approx(0.3)
    assert len(grads.sum_grads) == (100_000 if kind == "sum" else 0)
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


def test_context_refuses_calls_from_its_own_metric():
    # A metric that resets the context it is called from would pull the memo and
    # tape from under the evaluation; the call is refused instead.
    ctx = dru.DRUContext()

    class Meddling(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            ctx.reset_base()
            return np.zeros((n, m))

    ctx.metric = Meddling()
    ctx.recording = 1
    p = SumNode(0, [CategoricalInputNode(1, 0, [0.5, 0.5])], [1.0])
    q = SumNode(10, [CategoricalInputNode(11, 0, [0.2, 0.8])], [1.0])
    with pytest.raises(RuntimeError, match="in the middle of an evaluation"):
        ctx.couple_value(p, q, 0, 1)
    ctx.reset_base()  # idle again
    ctx.metric = PNormMetric()
    assert ctx.couple_value(p, q, 0, 1) == pytest.approx(0.3)
