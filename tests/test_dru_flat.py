"""Wasserstein objective W_p^p over compiled circuits (the fast path).

The object-graph path (tested against POT and finite differences in
test_dru.py) is the oracle here: same value, same pair order, and the same
gradient arrays for the nodes it reports.
"""

import numpy as np
import pytest

from tavro.circuit import Circuit
from tavro.metrics import GroundMetric, PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import dru

import randcircuits as rc
from test_dru import (CASES, GENERIC_CASES, METRICS, case_id, directional, kinds_pair, moved,
                      pair, total_preserving_direction, unbalanced_pair)


@pytest.mark.parametrize("n_vars", [1, 2, 4])
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_compiled_path_equals_object_path(case, n_vars):
    metric_p, scale = METRICS[case[0] % len(METRICS)]
    c1, c2, _, _ = pair(case, n_vars, cards2=[2, 4, 3, 5] if case[0] % 2 else None)
    k1, k2 = c1.compile(), c2.compile()
    nodes2 = {node.id: node for node in rc.nodes_bottom_up(c2)}

    value = dru.dru_distance(c1, c2, metric_p, scale)
    assert dru.dru_distance(k1, k2, metric_p, scale) == value

    v_obj, g_obj = dru.dru_distance_and_grad(c1, c2, metric_p, scale)
    v_flat, g_flat = dru.dru_distance_and_grad(k1, k2, metric_p, scale)
    assert v_obj == v_flat == value and g_flat.value == value
    # Every sum node and leaf of circuit2 has an array, in flat-index order.
    ids2 = [int(i) for i in k2.node_ids]
    kinds2 = [int(k) for k in k2.kinds]
    assert list(g_flat.sum_grads) == [i for i, k in zip(ids2, kinds2) if k == 0]
    assert list(g_flat.cat_grads) == [i for i, k in zip(ids2, kinds2) if k == 2]
    for flat, obj in ((g_flat.sum_grads, g_obj.sum_grads), (g_flat.cat_grads, g_obj.cat_grads)):
        for nid, arr in flat.items():
            node = nodes2[nid]
            size = node.num_children() if node.node_kind == rc.SUM else node.support_size()
            assert arr.dtype == np.float64 and arr.shape == (size,)
            if nid in obj:
                assert np.array_equal(arr, obj[nid])
            else:
                assert not arr.any()


@pytest.mark.parametrize("case", GENERIC_CASES, ids=case_id)
def test_compiled_gradient_matches_finite_differences(case):
    c1, c2, _, _ = pair(case, 3)
    k1 = c1.compile()
    value, grads = dru.dru_distance_and_grad(k1, c2.compile(), 2.0, 0.7)
    direction = total_preserving_direction(c2, np.random.default_rng(case[0]))
    h = 1e-6

    def f(t):
        return dru.dru_distance(k1, moved(c2, direction, t).compile(), 2.0, 0.7)

    assert directional(grads, direction) == pytest.approx((f(h) - f(-h)) / (2 * h), rel=1e-5, abs=1e-7)


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_pairs_are_recorded_in_the_object_path_order(case):
    c1, c2, _, _ = pair(case, 3)
    k1, k2 = c1.compile(), c2.compile()
    ctx = dru.DRUContext()
    ctx.reset_base()
    ctx.metric = PNormMetric(1.0, 1.0)
    ctx.recording = 1
    value = ctx.couple_value(c1.root, c2.root, 0, 1)

    flat = dru._FlatDRUContext()
    flat.metric = PNormMetric(1.0, 1.0)
    assert flat.solve_value(k1, k2) == value
    pairs = flat.tape_pairs
    assert pairs == ctx.tape_pairs
    assert len(pairs) == len(set(pairs))
    assert pairs[-1] == (c1.root.id, c2.root.id)
    assert flat.tape_vals[-1] == value


def test_zero_mass_plan_entries_are_skipped():
    def sum_of_sums(first_id, tables):
        kids = [SumNode(first_id + k, [CategoricalInputNode(first_id + 10 + k, 0, t)], [1.0])
                for k, t in enumerate(tables)]
        return Circuit(SumNode(first_id + 50, kids, [1.0, 0.0]))

    p = sum_of_sums(0, [[0.2, 0.8], [0.5, 0.5]])
    q = sum_of_sums(100, [[0.6, 0.4], [0.1, 0.9]])
    _, g_obj = dru.dru_distance_and_grad(p, q)
    value, g = dru.dru_distance_and_grad(p.compile(), q.compile())
    assert value == pytest.approx(0.4)
    assert set(g.sum_grads) == {100, 101, 150} and set(g.cat_grads) == {110, 111}
    assert not g.sum_grads[101].any() and not g.cat_grads[111].any()
    assert np.array_equal(g.sum_grads[150], g_obj.sum_grads[150])
    assert np.array_equal(g.cat_grads[110], g_obj.cat_grads[110])


def test_unbalanced_weights_raise_on_the_compiled_path():
    # The solver's error is raised, exactly as on object graphs, never a value.
    p, q = unbalanced_pair()
    kp, kq = Circuit(p).compile(), Circuit(q).compile()
    message = r"^transport: unbalanced marginals \(supply=1\.0, demand=1\.1\)$"
    for fn in (dru.dru_distance, dru.dru_distance_and_grad):
        with pytest.raises(ValueError, match=message):
            fn(kp, kq)
    # Deeper in the circuit: the sweep stops at the failing pair and raises.
    leaf = CategoricalInputNode(7, 1, [0.5, 0.5])
    deep_p = SumNode(50, [ProductNode(51, [p, leaf])], [1.0])
    deep_q = SumNode(60, [ProductNode(61, [q, CategoricalInputNode(8, 1, [0.1, 0.9])])], [1.0])
    with pytest.raises(ValueError, match=message):
        dru.dru_distance(Circuit(deep_p).compile(), Circuit(deep_q).compile())
    with pytest.raises(ValueError, match=message):
        dru.dru_distance(deep_p, deep_q)


@pytest.mark.parametrize("kind1, kind2, codes", [
    ("sum", "prod", (0, 1)),
    ("prod", "leaf", (1, 2)),
    ("leaf", "sum", (2, 0)),
])
def test_mismatched_kinds_raise_with_node_kind_codes(kind1, kind2, codes):
    p, q = kinds_pair(kind1, kind2)
    with pytest.raises(ValueError, match=f"^DRU incompatible: cannot couple node kinds "
                                         f"{codes[0]} with {codes[1]}$"):
        dru.dru_distance(Circuit(p).compile(), Circuit(q).compile())


def test_metric_on_the_compiled_path():
    p = Circuit(CategoricalInputNode(0, 0, [0.1, 0.2, 0.7]))
    q = Circuit(CategoricalInputNode(1, 3, [0.5, 0.4, 0.1, 0.0]))
    kp, kq = p.compile(), q.compile()
    assert dru.dru_distance(kp, kq, 2.0, 0.5) == dru.dru_distance(p, q, 2.0, 0.5)
    assert dru.dru_distance(kp, kq, metric=PNormMetric(2.0, 0.5)) == dru.dru_distance(p, q, 2.0, 0.5)

    seen = []

    class Recording(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            seen.append((var_a, var_b, n, m))
            return np.ones((n, m))

    dru.dru_distance(kp, kq, metric=Recording())
    assert seen == [(0, 3, 3, 4)]

    class Broken(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            raise KeyError("no distance")

    with pytest.raises(KeyError):
        dru.dru_distance_and_grad(kp, kq, metric=Broken())
    with pytest.raises(TypeError) as err:
        dru.dru_distance(kp, kq, metric="x")
    assert str(err.value) == f"Cannot convert str to {GroundMetric.__name__}"


@pytest.mark.parametrize("drift", [False, True])
def test_leaf_pairs_of_one_variable_pair_each_get_their_own_cross_distances(drift):
    """A mixture of leaves over one variable: every leaf pair asks the metric for
    the same matrix. When the metric answers differently from call to call, each
    pair must keep the answer it was given, as on the object graphs."""
    rng = np.random.default_rng(3)

    def mixture(first_id):
        leaves = [CategoricalInputNode(first_id + 1 + i, 0, list(rng.dirichlet(np.ones(4))))
                  for i in range(5)]
        return Circuit(SumNode(first_id, leaves, list(rng.dirichlet(np.ones(5)))))

    class Drifting(GroundMetric):
        def __init__(self):
            super().__init__()
            self.calls = 0

        def cross(self, var_a, var_b, n, m):
            self.calls += 1
            scale = self.calls % 3 + 1 if drift else 1
            return scale * np.abs(np.subtract.outer(np.arange(n), np.arange(m))).astype(float)

    p, q = mixture(0), mixture(100)
    v_obj, g_obj = dru.dru_distance_and_grad(p, q, metric=Drifting())
    metric = Drifting()
    v_flat, g_flat = dru.dru_distance_and_grad(p.compile(), q.compile(), metric=metric)
    assert metric.calls == 25
    assert v_flat == v_obj
    for nid, arr in g_obj.cat_grads.items():
        assert np.array_equal(g_flat.cat_grads[nid], arr)
    assert np.array_equal(g_flat.sum_grads[100], g_obj.sum_grads[100])


@pytest.mark.parametrize("kind", ["sum", "prod"])
def test_deep_chain_is_answered_on_the_compiled_path(kind):
    k1 = rc.chain(100_000, kind, table=(0.3, 0.7)).compile()
    k2 = rc.chain(100_000, kind, table=(0.6, 0.4)).compile()
    assert dru.dru_distance(k1, k2) == pytest.approx(0.3)
    value, grads = dru.dru_distance_and_grad(k1, k2)
    assert value == pytest.approx(0.3)
    assert len(grads.sum_grads) == (100_000 if kind == "sum" else 0)
    assert np.allclose(grads.cat_grads[0], [1.0, 0.0])


def test_nodes_without_children_on_the_compiled_path():
    # The empty sum pair fails inside the lock-free sweep; the call raises.
    empty = Circuit(SumNode(0, [], [])).compile()
    for fn in (dru.dru_distance, dru.dru_distance_and_grad):
        with pytest.raises(ValueError, match="^transport: empty marginals$"):
            fn(empty, empty)
    value, grads = dru.dru_distance_and_grad(Circuit(ProductNode(0, [])).compile(),
                                             Circuit(ProductNode(1, [])).compile())
    assert value == 0.0 and grads.sum_grads == {} and grads.cat_grads == {}


def test_flat_context_used_directly():
    flat = dru._FlatDRUContext()
    k = Circuit(CategoricalInputNode(0, 0, [0.5, 0.5])).compile()
    with pytest.raises(ValueError):
        flat._grads_for(1)
    with pytest.raises(ValueError):
        flat._record_pair(0, 0)
    with pytest.raises(TypeError):
        flat.solve_value(k, k)  # no metric set
    flat.metric = PNormMetric()
    assert flat.solve_value(k, k) == 0.0
    with pytest.raises(IndexError):
        flat._record_pair(1, 0)
    value, grads = flat.solve_with_grad(k, k)
    assert value == 0.0 and list(grads.cat_grads) == [0]
    with pytest.raises(TypeError):
        flat.solve_value(Circuit(CategoricalInputNode(0, 0, [1.0])), k)


def test_uninitialised_compiled_circuit_is_refused():
    from tavro._graph import CompiledCircuit

    blank = CompiledCircuit.__new__(CompiledCircuit)
    ok = Circuit(CategoricalInputNode(0, 0, [1.0])).compile()
    for fn in (dru.dru_distance, dru.dru_distance_and_grad):
        with pytest.raises(TypeError, match="not initialised"):
            fn(blank, ok)


def test_flat_context_refuses_calls_from_its_own_metric():
    flat = dru._FlatDRUContext()
    k = Circuit(CategoricalInputNode(0, 0, [0.5, 0.5])).compile()

    class Meddling(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            flat._reset_flat()
            return np.zeros((n, m))

    flat.metric = Meddling()
    for solve in (flat.solve_value, flat.solve_with_grad):
        with pytest.raises(RuntimeError, match="in the middle of an evaluation"):
            solve(k, k)
    flat.metric = PNormMetric()
    assert flat.solve_value(k, k) == 0.0


@pytest.mark.parametrize("order2, error", [
    ([0, 1, 2], None),  # children in the same scope order
    ([2, 0, 1], None),  # the matcher pairs them by scope
    ([0, 1], "product nodes have different numbers of children"),
])
def test_product_children_paired_by_scope_in_the_value_query(order2, error):
    """The compiled value query pairs aligned children itself and leaves the
    others to the matcher, whose refusals it raises unchanged."""
    rng = np.random.default_rng(5)

    def product(first_id, order):
        kids = [CategoricalInputNode(first_id + 1 + v, v, list(rng.dirichlet(np.ones(3))))
                for v in order]
        return Circuit(SumNode(first_id + 10, [ProductNode(first_id, kids)], [1.0]))

    p, q = product(0, [0, 1, 2]), product(100, order2)
    if error:
        for operands in ((p, q), (p.compile(), q.compile())):
            with pytest.raises(ValueError, match=f"^DRU incompatible: {error}"):
                dru.dru_distance(*operands)
        return
    value = dru.dru_distance(p, q, 2.0, 0.5)
    assert dru.dru_distance(p.compile(), q.compile(), 2.0, 0.5) == value > 0
    assert dru.dru_distance_and_grad(p.compile(), q.compile(), 2.0, 0.5)[0] == value


def test_value_pass_keeps_its_metric_while_another_thread_sets_it():
    import threading

    class Line(GroundMetric):  # the built-in metric's distances, from Python
        def cross(self, var_a, var_b, n, m):
            return np.abs(np.subtract.outer(np.arange(n), np.arange(m))).astype(float)

    c1, c2, _, _ = pair(CASES[1], 4, cards2=[2, 4, 3, 5])
    k1, k2 = c1.compile(), c2.compile()
    expected = dru.dru_distance(c1, c2)
    flat = dru._FlatDRUContext()
    flat.metric = PNormMetric(1.0, 1.0)
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            flat.metric = Line()
            flat.metric = PNormMetric(1.0, 1.0)

    thread = threading.Thread(target=swap)
    thread.start()
    try:
        for _ in range(50):
            assert flat._solve_value_untaped(k1, k2) == expected
    finally:
        stop.set()
        thread.join()


def all_results(k1, k2, **metric):
    """The value query's result, then the gradient query's value and arrays."""
    value, grads = dru.dru_distance_and_grad(k1, k2, **metric)
    return [dru.dru_distance(k1, k2, **metric), value] + [
        (nid, arr.copy()) for d in (grads.sum_grads, grads.cat_grads) for nid, arr in d.items()]


def same_results(x, y):
    return len(x) == len(y) and all(
        u == v if isinstance(u, float) else u[0] == v[0] and np.array_equal(u[1], v[1], equal_nan=True)
        for u, v in zip(x, y))


def test_calls_on_one_thread_keep_nothing_of_each_other():
    # A thread reuses the memory of its previous calls: a sequence of calls on
    # pairs of different sizes, with a failing call between them, gives exactly
    # what each call gives on a thread that never queried before.
    import threading

    pairs = [tuple(c.compile() for c in pair(case, n)[:2])
             for case, n in ((CASES[1], 8), (CASES[0], 3), (CASES[6], 6))]
    alone = []
    for p in pairs:
        thread = threading.Thread(target=lambda p=p: alone.append(all_results(*p)))
        thread.start()
        thread.join()
    unbalanced = tuple(Circuit(c).compile() for c in unbalanced_pair())
    for k, p in enumerate(pairs + pairs[::-1]):
        assert same_results(all_results(*p), alone[min(k, 2 * len(pairs) - 1 - k)])
        with pytest.raises(ValueError, match="unbalanced"):
            dru.dru_distance_and_grad(*unbalanced)


def test_a_query_made_by_the_metric_during_another_on_the_same_thread():
    # The outer call holds the thread's memory while its metric queries again.
    outer = tuple(c.compile() for c in pair(CASES[1], 6)[:2])
    inner = tuple(c.compile() for c in pair(CASES[2], 4)[:2])
    expected_inner = all_results(*inner)
    calls = []

    class Querying(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            calls.append(all_results(*inner))
            return np.abs(np.subtract.outer(np.arange(n), np.arange(m))).astype(float)

    class Line(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            return np.abs(np.subtract.outer(np.arange(n), np.arange(m))).astype(float)

    assert same_results(all_results(*outer, metric=Querying()), all_results(*outer, metric=Line()))
    assert calls and all(same_results(c, expected_inner) for c in calls)


def test_a_nan_adjoint_reaches_every_plan_cell_as_on_object_graphs():
    # A NaN weight (which the solver's balance test lets through) makes the
    # adjoint of a sum pair NaN; NaN times a plan cell of mass 0.0 is NaN too,
    # so every child pair of that sum pair gets a NaN adjoint, and the
    # gradients equal the object path's.
    def circuit(first, top, inner):
        leaves = [CategoricalInputNode(first + i, 0, t)
                  for i, t in enumerate(([0.2, 0.8], [0.6, 0.4], [0.5, 0.5]))]
        mids = [SumNode(first + 10 + k, leaves, inner) for k in range(2)]
        return Circuit(SumNode(first + 20, mids, top))

    p, q = circuit(0, [np.nan, 1.0], [0.2, 0.3, 0.5]), circuit(100, [0.5, 0.5], [0.1, 0.6, 0.3])
    flat = dru._FlatDRUContext()
    flat.metric = PNormMetric(1.0, 1.0)
    flat.solve_with_grad(p.compile(), q.compile())
    adjoints = dict(zip(flat.tape_pairs, flat.tape_adjoints))
    assert np.isnan(adjoints[(10, 111)])
    assert all(np.isnan(adjoints[(i, j)]) for i in range(3) for j in range(100, 103))

    v_obj, g_obj = dru.dru_distance_and_grad(p, q)
    v_flat, g_flat = dru.dru_distance_and_grad(p.compile(), q.compile())
    assert v_flat == v_obj
    for flat_grads, obj_grads in ((g_flat.sum_grads, g_obj.sum_grads), (g_flat.cat_grads, g_obj.cat_grads)):
        assert flat_grads.keys() == obj_grads.keys()
        for nid, arr in flat_grads.items():
            assert np.array_equal(arr, obj_grads[nid], equal_nan=True)
