"""Gromov-Wasserstein cross-term on compiled circuits: values and gradients
equal to the object-graph path, gradients against directional finite
differences, the shape of the gradient dictionaries, the reverse rules' corner
cases (zero and NaN adjoints, unmatched product children, single-child
products, the winning option only), errors raised rather than swallowed, calls
back into a busy context, and chains of depth 100,000."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from randcircuits import Builder, leaf_table, nodes_bottom_up, table
from strategies import disjoint
from tavro.circuit import Circuit
from tavro.grad import GradBundle
from tavro.metrics import GroundMetric, PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import morv

SUM, PROD, LEAF = 0, 1, 2


def random_dag(rng, b, n_internal, n_vars=3):
    """A random circuit mixing all node kinds, with shared sub-circuits: each
    internal node takes 1-3 children, preferring nodes no parent has taken
    yet; the root is a sum or product over the nodes still without a parent."""
    def new_leaf():
        return b.leaf(int(rng.integers(n_vars)), table(rng, int(rng.integers(1, 5)), floor=0.1))

    def new_internal(kind, children):
        if kind == SUM:
            return b.sum(children, table(rng, len(children), floor=0.1))
        return b.prod(disjoint(children))  # a product's children share no variable

    nodes = [new_leaf() for _ in range(3)]
    orphans = list(nodes)
    for _ in range(n_internal):
        kind = rng.integers(3)
        if kind == LEAF:
            node = new_leaf()
        else:
            k = int(rng.integers(1, 4))
            children = []
            for _ in range(k):
                if orphans and rng.random() < 0.7:
                    children.append(orphans.pop(int(rng.integers(len(orphans)))))
                else:
                    children.append(nodes[int(rng.integers(len(nodes)))])  # shared
            node = new_internal(kind, children)
        nodes.append(node)
        orphans.append(node)
    return orphans[0] if len(orphans) == 1 else new_internal(rng.integers(2), orphans)


def compiled(*roots):
    return [Circuit(r).compile() for r in roots]


METRICS = [
    dict(),
    dict(metric_p=2.0, scale_factor_1=0.5, scale_factor_2=3.0),
    dict(metric1=PNormMetric(1.0, 2.0), metric2=PNormMetric(3.0, 0.25)),
]


def random_pair(seed):
    rng = np.random.default_rng(seed)
    return random_dag(rng, Builder(), 8), random_dag(rng, Builder(1000), 8)


def flat_node_order(g, kind):
    return [int(i) for i, k in zip(g.node_ids, g.kinds) if k == kind]


# ------------------------------------------------------------------- values

@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("kwargs", METRICS, ids=["default", "scaled", "given"])
def test_compiled_values_equal_the_object_graph_values(seed, kwargs):
    c1, c2 = random_pair(seed)
    g1, g2 = compiled(c1, c2)
    value = morv.morv_crossterm(c1, c2, **kwargs)
    assert morv.morv_crossterm(g1, g2, **kwargs) == value
    grad_value, grads = morv.morv_crossterm_and_grad(g1, g2, **kwargs)
    assert grad_value == value and grads.value == value and isinstance(grads, GradBundle)
    # Every sum node and every leaf of circuit2 has an array, in flat order.
    assert list(grads.sum_grads) == flat_node_order(g2, SUM)
    assert list(grads.cat_grads) == flat_node_order(g2, LEAF)
    by_id = {n.id: n for n in nodes_bottom_up(c2)}
    for node_id, arr in grads.sum_grads.items():
        assert arr.dtype == np.float64 and arr.shape == (by_id[node_id].num_children(),)
    for node_id, arr in grads.cat_grads.items():
        assert arr.dtype == np.float64 and arr.shape == (by_id[node_id].support_size(),)


@pytest.mark.parametrize("changed_sides", [(0, 1), (0,), (1,)])
def test_sum_weights_set_after_compiling_are_the_ones_valued(changed_sides):
    # Compiling copies the weights, but the compiled path values a pair with
    # the weights the node objects hold, expected distances included.
    changed = []
    for seed in range(6):
        c1, c2 = random_pair(seed)
        g1, g2 = compiled(c1, c2)
        before = morv.morv_crossterm(g1, g2)
        for side in changed_sides:
            for node in nodes_bottom_up((c1, c2)[side]):
                if isinstance(node, SumNode):
                    node.set_parameters_list(node.parameters_list()[::-1])
        value = morv.morv_crossterm(c1, c2)
        assert morv.morv_crossterm(g1, g2) == value
        assert morv.morv_crossterm_and_grad(g1, g2)[0] == value
        changed.append(value != before)
    assert any(changed)


KINDS = {morv._MORVLeaf: 0, morv._MORVSumSum: 1, morv._MORVProdProd: 2, morv._MORVSumOther: 3,
         morv._MORVProdOther: 4, morv._MORVMaxSumProd: 5}
# Fields of a flat record against the attributes of the tape entry of its kind.
FIELDS = {0: ["n", "m", "rows", "cols", "vals", "modes"],
          1: ["n", "m", "w", "pi", "rho", "child_idx"],
          2: ["n", "m", "d_p", "d_q", "row_ind", "col_ind", "child_idx"],
          3: [("nc", "n"), "theta", "V", "child_idx"],
          4: [("nc", "n"), "d_p", ("d_q", "po_d_q"), "best_idx", "child_idx"],
          5: [("so_nc", "n"), ("po_nc", "m"), "max_winner", ("so_theta", "theta"), ("so_V", "V"),
              ("so_child_idx", "child_idx"), "po_d_p", "po_d_q", ("po_best_idx", "best_idx"),
              "po_child_idx"]}


def records_match_the_object_tape(c1, c2):
    """The records of the compiled recursion against the tape entries that the
    recursion over the node objects records: the same pairs in the same order,
    with the same nodes, choices, values and child tape indices."""
    g1, g2 = compiled(c1, c2)
    metrics = PNormMetric(1.0, 1.0), PNormMetric(2.0, 0.5)
    flat, objects = morv.MORVContext(), morv.MORVContext()
    for ctx in (flat, objects):
        ctx.metric0, ctx.metric1 = metrics
    value, _ = flat.solve_flat(c1, c2, g1, g2)
    objects.recording = 1
    assert objects.solve(c1, c2) == value
    tape, records = objects.tape, flat.etape
    assert len(tape) == len(records) == objects._memo_size == flat._memo_size
    assert flat._morv_idx_of(c2, c1, 1, 0) == objects._morv_idx_of(c1, c2, 0, 1) == len(tape) - 1
    ids = {0: list(g1.node_ids), 1: list(g2.node_ids)}
    for k, (entry, record) in enumerate(zip(tape, records)):
        kind = KINDS[type(entry)]
        assert record["kind"] == kind, k
        side_p, side_q = record["side_P"], record["side_Q"]
        assert (side_p, side_q) == (entry.side_P, entry.side_Q), k
        assert ids[side_p][record["posP"]] == entry.P.id and ids[side_q][record["posQ"]] == entry.Q.id
        for f in FIELDS[kind]:
            obj_name, flat_name = f if isinstance(f, tuple) else (f, f)
            assert getattr(entry, obj_name) == record[flat_name], (k, kind, f)
        # Flat positions of the children whose expected distances the rule adjusts.
        positions = {2: [("pchild_pos", side_p, entry.P), ("qchild_pos", side_q, entry.Q)],
                     4: [("pchild_pos", side_p, entry.P)], 5: [("po_pchild_pos", side_q, entry.Q)]}
        for name, side, node in positions.get(kind, []):
            assert [ids[side][i] for i in record[name]] == [c.id for c in node.children()], (k, name)
        children = list(record["child_idx"]) + list(record["po_child_idx"])
        assert all(c < k for c in children), k


@pytest.mark.parametrize("seed", [100, 101, 103])
def test_the_flat_recursion_records_what_the_node_recursion_records(seed):
    # Circuits of about a hundred nodes, so that a node meets nodes of the
    # other circuit far apart in flat order.
    rng = np.random.default_rng(seed)

    def mixture(b):
        parts = [random_dag(rng, b, 30) for _ in range(6)]
        return b.sum(parts, table(rng, len(parts), floor=0.1))

    c1, c2 = mixture(Builder()), mixture(Builder(1000))
    assert len(Circuit(c2).compile().node_ids) > 64  # side-1 indices beyond one memo page
    records_match_the_object_tape(c1, c2)


@pytest.mark.parametrize("seed", range(8))
def test_every_pair_kind_records_what_the_node_recursion_records(seed):
    c1, c2 = random_pair(seed)
    records_match_the_object_tape(c1, c2)
    records_match_the_object_tape(c2, c1)


def test_compiled_calls_on_several_threads_agree_with_one_thread():
    # The compiled pair recursion runs without the interpreter lock.
    from concurrent.futures import ThreadPoolExecutor
    pairs = [compiled(*random_pair(seed)) for seed in range(4)]

    def both(pair):
        value, grads = morv.morv_crossterm_and_grad(*pair)
        return morv.morv_crossterm(*pair), value, [a.tolist() for a in grads.sum_grads.values()]

    want = [both(pair) for pair in pairs]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(both, pairs * 8)) == want * 8


def test_calls_on_one_thread_keep_nothing_of_each_other():
    # A thread reuses the memory of the pair memo, the pair values and the flat
    # tape of its previous calls: calls in turn on pairs of different sizes,
    # with failing calls and a context that holds its memo and tape between
    # them, must give exactly what each call gives on a thread that never
    # queried before.
    import threading
    rng = np.random.default_rng(7)

    def mixture(b, parts):
        return b.sum([random_dag(rng, b, 30) for _ in range(parts)], table(rng, parts, floor=0.1))

    pairs = [compiled(mixture(Builder(), 6), mixture(Builder(1000), 3)), compiled(*random_pair(5)),
             compiled(mixture(Builder(), 2), mixture(Builder(1000), 7))]

    def results(pair):
        value, grads = morv.morv_crossterm_and_grad(*pair)
        return ([morv.morv_crossterm(*pair), value] + [a.tolist() for a in grads.sum_grads.values()]
                + [a.tolist() for a in grads.cat_grads.values()])

    alone = []
    for p in pairs:
        thread = threading.Thread(target=lambda p=p: alone.append(results(p)))
        thread.start()
        thread.join()
    bad = Builder()
    unbalanced = compiled(bad.sum([bad.leaf(0, [0.5, 0.5])], [1.0]), bad.sum([bad.leaf(0, [0.5, 0.5])], [2.0]))
    order = [0, 1, 2, 1, 0, 2]
    in_turn = []
    for k in order:
        in_turn.append(results(pairs[k]))
        for query in (morv.morv_crossterm, morv.morv_crossterm_and_grad):
            with pytest.raises(ValueError):
                query(*unbalanced)
        holder = morv.MORVContext()  # keeps its memo and tape until it is dropped
        holder.metric0 = holder.metric1 = PNormMetric(1.0, 1.0)
        held = holder.solve_flat(*[g.node_objs[g.root_index] for g in pairs[2 - k]], *pairs[2 - k])
        records = holder.etape
        in_turn.append(results(pairs[k]))
        assert holder.etape == records and len(holder.tape_adjoints) == len(records)
        again = holder._materialize_grads(held[0])[1]
        assert [a.tolist() for a in again.cat_grads.values()] == [a.tolist() for a in held[1].cat_grads.values()]
        del holder
    assert in_turn == [alone[k] for k in order for _ in range(2)]


def test_solve_value_flat_equals_solve_flat_on_the_context():
    c1, c2 = random_pair(3)
    g1, g2 = compiled(c1, c2)
    ctx = morv.MORVContext()
    ctx.metric0, ctx.metric1 = PNormMetric(1.0, 1.0), PNormMetric(2.0, 0.5)
    value, grads = ctx.solve_flat(c1, c2, g1, g2)
    assert ctx.flat_mode == 0 and len(ctx.etape) == len(ctx.tape_adjoints) > 0
    root = ctx.etape[-1]  # the pair of roots, either node first with its side
    last = {0: len(g1.node_ids) - 1, 1: len(g2.node_ids) - 1}
    assert {root["side_P"], root["side_Q"]} == {0, 1}
    assert (root["posP"], root["posQ"]) == (last[root["side_P"]], last[root["side_Q"]])
    assert ctx.tape_adjoints[-1] == 1.0
    for node_id, arr in ctx._grads_for(0).items():
        np.testing.assert_array_equal(arr, grads.cat_grads[node_id])
    assert ctx.solve_value_flat(c1, c2, g1, g2) == value and ctx.flat_mode == 0
    fresh = morv.MORVContext()
    fresh.metric0, fresh.metric1 = ctx.metric0, ctx.metric1
    assert fresh.solve_value_flat(c1, c2, g1, g2) == value
    assert fresh.etape == [] and fresh.tape == []


def test_positions_by_node_are_those_of_the_latest_solve_flat():
    c1, c2 = random_pair(3)
    g1, g2 = compiled(c1, c2)
    o1, o2 = random_pair(4)
    ctx = morv.MORVContext()
    ctx.metric0 = ctx.metric1 = PNormMetric(1.0, 1.0)
    ctx.solve_flat(c1, c2, g1, g2)
    ctx.solve_value_flat(o1, o2, *compiled(o1, o2))  # indexes nothing
    for side, g in ((0, g1), (1, g2)):
        assert [ctx._pos(node, side) for node in g.node_objs] == list(range(g.n_nodes))


# -------------------------------------------------------------- gradients

def same_gradients_on_both_paths(c1, c2, **kwargs):
    """The compiled gradients of circuit2 against the object-graph ones: every
    node the object path reports has the same array (up to the order of
    floating-point summation), every other node an array of zeros. Returns the
    compiled (value, grads)."""
    value, flat = morv.morv_crossterm_and_grad(*compiled(c1, c2), **kwargs)
    obj_value, obj = morv.morv_crossterm_and_grad(c1, c2, **kwargs)
    np.testing.assert_equal(value, obj_value)
    for got, want in [(flat.sum_grads, obj.sum_grads), (flat.cat_grads, obj.cat_grads)]:
        assert set(want) <= set(got)
        for node_id, arr in got.items():
            if node_id in want:
                np.testing.assert_allclose(arr, want[node_id], rtol=1e-12, atol=1e-15,
                                           equal_nan=True, err_msg=str(node_id))
            else:
                assert not arr.any(), node_id
    return value, flat


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("kwargs", METRICS, ids=["default", "scaled", "given"])
def test_compiled_gradients_equal_the_object_graph_gradients(seed, kwargs):
    c1, c2 = random_pair(seed)
    same_gradients_on_both_paths(c1, c2, **kwargs)


def rebuilt(root, sum_dirs, leaf_dirs, t):
    """A copy of the circuit (same ids, same sharing) with every sum node's
    weights and every leaf's table moved by t times its direction."""
    copies = {}
    for node in nodes_bottom_up(root):
        if node.node_kind == LEAF:
            probs = leaf_table(node) + t * leaf_dirs.get(node.id, 0.0)
            copy = CategoricalInputNode(node.id, node.scope_var_c(), list(probs))
        else:
            children = [copies[id(c)] for c in node.children()]
            if node.node_kind == SUM:
                w = np.array(node.parameters_list()) + t * sum_dirs.get(node.id, 0.0)
                copy = SumNode(node.id, children, list(w))
            else:
                copy = ProductNode(node.id, children)
        copies[id(node)] = copy
    return copies[id(root)]


def zero_sum_direction(rng, n):
    """Keeps weights and tables summing to one, so sum pairs stay balanced."""
    d = rng.standard_normal(n)
    return d - d.mean()


def directional_check(c1, c2, kwargs, seed, h=1e-6):
    """grad . d against the central difference of the value along d, for a
    random direction over every parameter of circuit2."""
    g1, g2 = compiled(c1, c2)
    value, grads = morv.morv_crossterm_and_grad(g1, g2, **kwargs)
    rng = np.random.default_rng(seed)
    sum_dirs = {k: zero_sum_direction(rng, len(a)) for k, a in grads.sum_grads.items()}
    leaf_dirs = {k: zero_sum_direction(rng, len(a)) for k, a in grads.cat_grads.items()}
    slope = sum(float(grads.sum_grads[k] @ d) for k, d in sum_dirs.items())
    slope += sum(float(grads.cat_grads[k] @ d) for k, d in leaf_dirs.items())
    up = morv.morv_crossterm(c1, rebuilt(c2, sum_dirs, leaf_dirs, h), **kwargs)
    down = morv.morv_crossterm(c1, rebuilt(c2, sum_dirs, leaf_dirs, -h), **kwargs)
    assert slope == pytest.approx((up - down) / (2 * h), rel=1e-5, abs=1e-7)
    return value, grads


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("kwargs", METRICS, ids=["default", "scaled", "given"])
def test_gradients_match_finite_differences(seed, kwargs):
    c1, c2 = random_pair(seed)
    directional_check(c1, c2, kwargs, seed)


def test_one_circuit_as_both_operands_has_the_gradients_of_an_identical_copy():
    c1, _ = random_pair(5)
    twin = rebuilt(c1, {}, {}, 0.0)
    kwargs = dict(scale_factor_1=1.0, scale_factor_2=4.0)
    g, g_twin = compiled(c1, twin)
    value, grads = morv.morv_crossterm_and_grad(g, g, **kwargs)
    twin_value, twin_grads = morv.morv_crossterm_and_grad(g, g_twin, **kwargs)
    assert value == twin_value
    same_gradients_on_both_paths(c1, c1, **kwargs)
    for got, want in [(grads.sum_grads, twin_grads.sum_grads), (grads.cat_grads, twin_grads.cat_grads)]:
        assert list(got) == list(want)
        for k in got:
            np.testing.assert_array_equal(got[k], want[k])


def sum_product_root(seed):
    """A sum node of circuit1 against a product node of circuit2."""
    rng = np.random.default_rng(seed)
    b = Builder()
    S = b.sum([b.leaf(int(rng.integers(2)), table(rng, 3, floor=0.1)) for _ in range(3)],
              table(rng, 3, floor=0.1))
    b2 = Builder(100)
    R = b2.prod([b2.leaf(v, table(rng, int(rng.integers(2, 4)), floor=0.1)) for v in range(2)])
    return S, R


def test_a_sum_product_pair_follows_only_the_winning_option():
    winners = set()
    for seed in range(40):
        S, R = sum_product_root(seed)
        kwargs = dict(scale_factor_2=float(1 + seed % 4))
        ctx = morv.MORVContext()
        ctx.metric0, ctx.metric1 = PNormMetric(1.0, 1.0), PNormMetric(1.0, kwargs["scale_factor_2"])
        ctx.solve_flat(S, R, *compiled(S, R))
        root = ctx.etape[-1]
        assert root["kind"] == 5
        winners.add(root["max_winner"])
        # The losing option's child pairs keep a zero adjoint (nothing else reaches them).
        losing = root["po_child_idx"] if root["max_winner"] == 0 else root["child_idx"]
        assert all(ctx.tape_adjoints[i] == 0.0 for i in losing)
        directional_check(S, R, kwargs, seed)
        same_gradients_on_both_paths(S, R, **kwargs)
        if winners == {0, 1}:
            break
    assert winners == {0, 1}


def expected_distance_gradient(leaf, metric):
    """d/dp of p . D p as the rules take it: 2 D p."""
    p = leaf_table(leaf)
    return 2.0 * metric.pairwise(leaf.scope_var_c(), len(p)) @ p


def test_unmatched_product_children_get_the_sum_of_the_other_sides_distances():
    rng = np.random.default_rng(11)
    b = Builder()
    Q = b.prod([b.leaf(0, table(rng, 3, floor=0.1)), b.leaf(1, table(rng, 2, floor=0.1))])
    P = b.prod([b.leaf(v, table(rng, 3, floor=0.1)) for v in (0, 1, 2)])  # circuit2, three children
    metric = PNormMetric(1.0, 1.0)
    gQ, gP = compiled(Q, P)
    ctx = morv.MORVContext()
    ctx.metric0 = ctx.metric1 = metric
    _, grads = ctx.solve_flat(Q, P, gQ, gP)
    root = ctx.etape[-1]
    assert (root["kind"], root["side_P"], root["n"], root["m"]) == (2, 1, 3, 2)
    (unmatched,) = set(range(3)) - set(root["row_ind"])
    leaf = P.children()[unmatched]
    Sq = sum(root["d_q"])
    np.testing.assert_allclose(grads.cat_grads[leaf.id], Sq * expected_distance_gradient(leaf, metric),
                               rtol=1e-13)
    directional_check(Q, P, {}, 11)
    same_gradients_on_both_paths(Q, P)


def test_a_single_child_product_passes_its_whole_adjoint_to_its_child_pair():
    rng = np.random.default_rng(2)
    b = Builder()
    A = b.leaf(0, table(rng, 3, floor=0.1))
    L = b.leaf(0, table(rng, 4, floor=0.1))
    chain = b.prod([A])
    _, grads = same_gradients_on_both_paths(chain, L)
    _, alone = morv.morv_crossterm_and_grad(*compiled(A, L))
    # s * g with s = 0.0 on L's expected distance adds nothing.
    np.testing.assert_array_equal(grads.cat_grads[L.id], alone.cat_grads[L.id])


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_a_record_with_a_zero_adjoint_adds_nothing(bad):
    # The pair (a1, c1) sits in a plan cell without mass: its adjoint is 0.0,
    # so its leaf rule (which would turn the bad table into NaN) never runs.
    b = Builder()
    a0, a1 = b.leaf(0, [0.4, 0.6]), b.leaf(0, [bad, 1.0])
    c0, c1 = b.leaf(0, [0.7, 0.3]), b.leaf(0, [bad, 1.0])
    left, right = b.sum([a0, a1], [1.0, 0.0]), b.sum([c0, c1], [1.0, 0.0])
    value, grads = same_gradients_on_both_paths(left, right)
    _, alone = morv.morv_crossterm_and_grad(*compiled(a0, c0))
    assert value == morv.morv_crossterm(a0, c0)
    np.testing.assert_array_equal(grads.cat_grads[c1.id], [0.0, 0.0])
    np.testing.assert_array_equal(grads.cat_grads[c0.id], alone.cat_grads[c0.id])


def test_a_nan_adjoint_is_propagated():
    b = Builder()
    a, c = b.leaf(0, [0.4, 0.6]), b.leaf(0, [0.7, 0.3])
    value, grads = same_gradients_on_both_paths(b.sum([a], [np.nan]), c)
    assert np.isnan(value)
    assert np.isnan(grads.cat_grads[c.id]).all()


# ------------------------------------------------------------------ errors

class Failing(GroundMetric):
    """Distances of variable 0; any other variable raises."""

    def pairwise(self, var, n):
        if var != 0:
            raise LookupError(f"no distances for variable {var}")
        return 1.0 - np.eye(n)

    def cross(self, var_a, var_b, n, m):
        return np.ones((n, m))


def test_errors_propagate_instead_of_a_value():
    b = Builder()
    ok, other = b.leaf(0, [0.5, 0.5]), b.leaf(1, [0.5, 0.5])
    g_ok, g_other = compiled(ok, other)
    for fn in (morv.morv_crossterm, morv.morv_crossterm_and_grad):
        with pytest.raises(LookupError, match="no distances for variable 1"):
            fn(g_ok, g_other, metric2=Failing())
    # Unbalanced sum weights: the transport solver's error, as on object graphs.
    left = b.sum([b.leaf(0, [0.5, 0.5])], [1.0])
    right = b.sum([b.leaf(0, [0.5, 0.5])], [2.0])
    with pytest.raises(ValueError) as on_objects:
        morv.morv_crossterm(left, right)
    for fn in (morv.morv_crossterm, morv.morv_crossterm_and_grad):
        with pytest.raises(ValueError) as on_compiled:
            fn(*compiled(left, right))
        assert str(on_compiled.value) == str(on_objects.value)


def test_the_context_checks_that_it_is_given_the_roots():
    b = Builder()
    inner = b.leaf(0, [0.5, 0.5])
    c1, c2 = b.leaf(1, [0.2, 0.8]), b.prod([inner])
    g1, g2 = compiled(c1, c2)
    ctx = morv.MORVContext()
    ctx.metric0 = ctx.metric1 = PNormMetric()
    for call in (ctx.solve_flat, ctx.solve_value_flat):
        with pytest.raises(ValueError, match="^c2 is not the root node of its CompiledCircuit$"):
            call(c1, inner, g1, g2)
        with pytest.raises(ValueError, match="^c1 is not the root node"):
            call(c2, c2, g1, g2)
    with pytest.raises(ValueError, match="run solve_flat"):
        ctx._grads_for(1)


@pytest.mark.skipif(os.environ.get("TAVRO_SANITIZED") == "1",
                    reason="the sanitizer runtime cannot work under an address-space limit")
def test_under_any_memory_limit_the_gradient_is_exact_or_memory_error():
    # Whatever allocation fails (pools, recording, sweeps), the call raises
    # MemoryError; it never answers with a wrong value or partial gradients.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        from tavro.circuit import Circuit
        from tavro.nodes import CategoricalInputNode as C, SumNode
        from tavro.queries import morv

        def wide(base, k):
            leaves = [C(base + i, 0, list(np.full(40, 1 / 40))) for i in range(k)]
            return Circuit(SumNode(base + k, leaves, [1.0 / k] * k)).compile()

        def answer(a, b):
            v, g = morv.morv_crossterm_and_grad(a, b)
            return v, np.concatenate([g.sum_grads[1060]] + [g.cat_grads[1000 + i] for i in range(60)])

        # The limited calls come first: a thread keeps the containers of its
        # calls, so after an unlimited call the next one would allocate little.
        a, b = wide(0, 60), wide(1000, 60)
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
        answers, outcomes = [], set()
        for extra_mb in range(0, 40, 2):
            resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + extra_mb * 2**20, resource.RLIM_INFINITY))
            try:
                answers.append(answer(a, b))
                outcomes.add("exact")
            except MemoryError:
                outcomes.add("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        value, want = answer(a, b)
        assert all(v == value and np.array_equal(got, want) for v, got in answers)
        print(sorted(outcomes))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['MemoryError', 'exact']"


# ------------------------------------------------------------------- depth

@pytest.mark.parametrize("kind", ["sum", "prod"])
def test_a_chain_of_depth_100000_is_answered(kind):
    b = Builder()
    depth = 100_000
    chain1, chain2 = b.leaf(0, [0.3, 0.7]), b.leaf(0, [0.6, 0.1, 0.3])
    leaf2 = chain2
    leaf_value, leaf_grads = morv.morv_crossterm_and_grad(*compiled(chain1, chain2))
    for _ in range(depth):
        chain1 = b.sum([chain1], [1.0]) if kind == "sum" else b.prod([chain1])
        chain2 = b.sum([chain2], [1.0]) if kind == "sum" else b.prod([chain2])
    g1, g2 = compiled(chain1, chain2)
    assert morv.morv_crossterm(g1, g2) == leaf_value
    value, grads = same_gradients_on_both_paths(chain1, chain2)
    assert value == leaf_value
    np.testing.assert_array_equal(grads.cat_grads[leaf2.id], leaf_grads.cat_grads[leaf2.id])
    if kind == "sum":
        # A one-by-one sum pair passes its whole adjoint down; its weight's
        # gradient is the pair's value (minus the column dual of the cost -V).
        assert len(grads.sum_grads) == depth
        assert all(arr.tolist() == [leaf_value] for arr in grads.sum_grads.values())


class Reentrant(PNormMetric):
    """Calls back into the context that is evaluating with it."""

    def pairwise(self, var, n):
        self.call_back()
        return super().pairwise(var, n)


CALL_BACKS = {
    "solve_value_flat": lambda ctx, c1, c2, g1, g2: ctx.solve_value_flat(c1, c2, g1, g2),
    "solve_flat": lambda ctx, c1, c2, g1, g2: ctx.solve_flat(c1, c2, g1, g2),
    "solve": lambda ctx, c1, c2, g1, g2: ctx.solve(c1, c2),
    "materialize": lambda ctx, c1, c2, g1, g2: ctx.materialize(c1, c2),
    "reset_morv": lambda ctx, c1, c2, g1, g2: ctx.reset_morv(),
    "reset_base": lambda ctx, c1, c2, g1, g2: ctx.reset_base(),
    "run_backward": lambda ctx, c1, c2, g1, g2: ctx.run_backward(),
    "couple_value": lambda ctx, c1, c2, g1, g2: ctx.couple_value(c1, c2, 0, 1),
}


@pytest.mark.parametrize("call_back", sorted(CALL_BACKS))
@pytest.mark.parametrize("method", ["solve_flat", "solve_value_flat", "solve", "materialize"])
def test_a_context_refuses_calls_back_while_it_solves(method, call_back):
    # Python code run by a solve cannot reset the context or rebuild the caches,
    # memo, positions, pools and tapes the solve is using (a crash, once).
    c1, c2 = random_pair(2)
    g1, g2 = compiled(c1, c2)
    ctx = morv.MORVContext()
    metric = Reentrant()
    metric.call_back = lambda: CALL_BACKS[call_back](ctx, c1, c2, g1, g2)
    ctx.metric0, ctx.metric1 = metric, PNormMetric()
    with pytest.raises(RuntimeError, match="^the context is in the middle of an evaluation$"):
        CALL_BACKS[method](ctx, c1, c2, g1, g2)
    ctx.metric0 = PNormMetric()  # the context is usable again
    assert ctx.solve_value_flat(c1, c2, g1, g2) == morv.morv_crossterm(c1, c2)
    del metric.call_back  # break the cycle


class SelfReplacing(PNormMetric):
    """Replaces itself on the context while its distances are being built."""

    def pairwise(self, var, n):
        ctx, self.ctx = getattr(self, "ctx", None), None
        if ctx is not None:
            ctx.metric0 = PNormMetric()  # the context held the last other reference
        return super().pairwise(var, n)


def test_a_metric_replaced_during_the_pool_build_stays_alive_until_it_ends():
    b = Builder()
    c1 = b.sum([b.leaf(0, [0.5, 0.5]), b.leaf(1, [0.2, 0.8]), b.leaf(0, [0.1, 0.9])], [0.2, 0.3, 0.5])
    c2 = b.leaf(0, [0.3, 0.7])
    ctx = morv.MORVContext()
    ctx.metric0, ctx.metric1 = SelfReplacing(), PNormMetric()
    ctx.metric0.ctx = ctx
    value, grads = ctx.solve_flat(c1, c2, *compiled(c1, c2))
    assert value == morv.morv_crossterm(c1, c2)
