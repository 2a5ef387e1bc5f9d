"""The expectation queries on compiled circuits: the flat pair tape, the sweeps
run without the interpreter lock and the gradient packaging, checked against the
object-graph path and brute-force enumeration."""

import gc
import math
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import randcircuits as rc
from tavro._graph import CompiledCircuit
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import expectation as E
from tavro.queries._engine import NO_TAPE_IDX, match_prod_children
from test_expectation import CASES, pair, reachable_pairs

GRAD_QUERIES = [E.exp_query_and_grad, E.log_exp_query_and_grad]


def leaf(i, var, table):
    return CategoricalInputNode(i, var, list(table))


def compiled(*circuits):
    """Compile Circuits or root nodes."""
    return [CompiledCircuit(c) for c in circuits]


def by_kind(g, kind):
    """Node ids of the given node kind, in flat-index order."""
    return [int(i) for i, k in zip(g.node_ids, g.kinds) if k == kind]


# ---------------------------------------------------------------------------
# Agreement with the object-graph path and the oracle


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[1]}-{c[0]}")
def test_values_equal_object_path_and_brute_force(case):
    a, b, cards = pair(case)
    ca, cb = compiled(a, b)
    ref = rc.brute_expectation(a, b, 4, cards)
    value = E.exp_query(ca, cb)
    assert value == pytest.approx(E.exp_query(a, b), rel=1e-13, abs=1e-300)
    assert value == pytest.approx(ref, rel=1e-12, abs=1e-300)
    log_value = E.log_exp_query(ca, cb)
    assert log_value == pytest.approx(E.log_exp_query(a, b), rel=1e-13, abs=1e-13)
    if ref > 0:
        assert log_value == pytest.approx(math.log(ref), rel=1e-12, abs=1e-12)
    else:
        assert log_value == -math.inf


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[1]}-{c[0]}")
@pytest.mark.parametrize("query", GRAD_QUERIES, ids=lambda q: q.__name__)
def test_gradients_equal_object_path(case, query):
    a, b, _ = pair(case)
    ca, cb = compiled(a, b)
    value, f1, f2 = query(ca, cb)
    ref_value, o1, o2 = query(a, b)
    assert value == pytest.approx(ref_value, rel=1e-13, abs=1e-13)
    assert f1.value == f2.value == value
    for flat, obj, g in ((f1, o1, ca), (f2, o2, cb)):
        # Every sum node and every leaf has an array, in flat-index order.
        assert list(flat.sum_grads) == by_kind(g, 0)
        assert list(flat.cat_grads) == by_kind(g, 2)
        for flat_dict, obj_dict in ((flat.sum_grads, obj.sum_grads), (flat.cat_grads, obj.cat_grads)):
            for node_id, arr in flat_dict.items():
                assert arr.dtype == np.float64
                # Zeros where the object path's reverse sweep never reached the node.
                expected = obj_dict.get(node_id, np.zeros_like(arr))
                np.testing.assert_allclose(arr, expected, rtol=1e-13, atol=1e-300)


@pytest.mark.parametrize("query", GRAD_QUERIES, ids=lambda q: q.__name__)
def test_gradient_arrays_are_separate_views_in_runs_of_one_length(query):
    # Many sum nodes of two children and many leaves of three values, in flat
    # order next to a few of other lengths: the packaging cuts long runs of
    # one length as the rows of a block, short ones one by one.
    rng = np.random.default_rng(5)
    ids = iter(range(10_000))

    def table(n):
        return rng.dirichlet(np.ones(n))

    def component(wide):
        sums = []
        for var in range(6):
            card = 4 if var == 5 else 3
            leaves = [leaf(next(ids), var, table(card)) for _ in range(3 if var == wide else 2)]
            sums.append(SumNode(next(ids), leaves, list(table(len(leaves)))))
        return ProductNode(next(ids), sums)

    def circuit(odd):
        parts = [component(1 if k in odd else None) for k in range(12)]
        return SumNode(next(ids), parts, list(table(len(parts))))

    a, b = circuit({4}), circuit({0, 9})
    ca, cb = compiled(a, b)
    _, f1, f2 = query(ca, cb)
    _, o1, o2 = query(a, b)
    for flat, obj in ((f1, o1), (f2, o2)):
        arrays = list(flat.sum_grads.values()) + list(flat.cat_grads.values())
        for flat_dict, obj_dict in ((flat.sum_grads, obj.sum_grads), (flat.cat_grads, obj.cat_grads)):
            for node_id, arr in flat_dict.items():
                assert arr.ndim == 1 and arr.flags.c_contiguous and arr.flags.writeable
                np.testing.assert_allclose(arr, obj_dict[node_id], rtol=1e-13, atol=1e-300)
        for i, x in enumerate(arrays):
            assert not any(np.shares_memory(x, y) for y in arrays[i + 1:])


def test_gradients_equal_finite_differences():
    a, b, _ = pair(CASES[4], n_vars=3)
    _, g1, g2 = E.exp_query_and_grad(*compiled(a, b))
    fd1, fd2 = rc.fd_gradients(lambda x, y: E.exp_query(*compiled(x, y)), a, b)
    for grads, fd in ((g1, fd1), (g2, fd2)):
        for node_id, expected in fd["sum"].items():
            np.testing.assert_allclose(grads.sum_grads[node_id], expected, rtol=1e-7, atol=1e-10)
        for node_id, expected in fd["leaf"].items():
            np.testing.assert_allclose(grads.cat_grads[node_id], expected, rtol=1e-7, atol=1e-10)


@pytest.mark.parametrize("kind", ["sum", "prod"])
def test_deep_chains(kind):
    c = rc.chain(100_000, kind).compile()
    expected = 0.3 * 0.3 + 0.7 * 0.7
    assert E.exp_query(c, c) == pytest.approx(expected, rel=1e-12)
    assert E.log_exp_query(c, c) == pytest.approx(math.log(expected), rel=1e-12)
    value, g1, g2 = E.exp_query_and_grad(c, c)
    assert len(g1.sum_grads) == (100_000 if kind == "sum" else 0)
    np.testing.assert_allclose(g2.cat_grads[0], [0.3, 0.7], rtol=1e-12)
    value, g1, _ = E.log_exp_query_and_grad(c, c)
    np.testing.assert_allclose(g1.cat_grads[0], np.array([0.3, 0.7]) / expected, rtol=1e-12)


def hidden_tree(seed, parent=(-1, 0, 0, 1), k=3, card=2):
    """Each variable v has k latent states: a product of a leaf over v and, per
    tree child c, a sum over the k states of c. The k sums over one child share
    their list of children, so their sum pairs couple the same child pairs."""
    rng = np.random.default_rng(seed)
    ids = iter(range(seed * 1000, seed * 1000 + 1000))
    states = {}
    for v in reversed(range(len(parent))):
        kids = [c for c in range(len(parent)) if parent[c] == v]
        states[v] = [ProductNode(next(ids), [leaf(next(ids), v, rng.dirichlet(np.ones(card)))]
                                 + [SumNode(next(ids), states[c], list(rng.dirichlet(np.ones(k))))
                                    for c in kids])
                     for _ in range(k)]
    return SumNode(next(ids), states[0], list(rng.dirichlet(np.ones(k))))


def test_sum_pairs_over_shared_child_lists():
    P, Q = hidden_tree(1), hidden_tree(2)
    ca, cb = compiled(P, Q)
    ref = rc.brute_expectation(P, Q, 4, [2] * 4)
    assert E.exp_query(ca, cb) == E.exp_query(P, Q) == pytest.approx(ref, rel=1e-12)
    assert E.log_exp_query(ca, cb) == E.log_exp_query(P, Q)
    for query in GRAD_QUERIES:
        flat, obj = query(ca, cb), query(P, Q)
        assert flat[0] == obj[0]
        for f, o in zip(flat[1:], obj[1:]):
            for flat_dict, obj_dict in ((f.sum_grads, o.sum_grads), (f.cat_grads, o.cat_grads)):
                for node_id, arr in flat_dict.items():
                    np.testing.assert_array_equal(arr, obj_dict.get(node_id, np.zeros_like(arr)))
    # The sum pairs over one pair of shared lists hold the same child pairs, and
    # the value queries, which keep no tape, give the values of the tape.
    for context in (E._FlatExpectationContext, E._FlatLogExpectationContext):
        ctx = context()
        value = ctx.solve_value(ca, cb)
        assert value == (E.exp_query if context is E._FlatExpectationContext else E.log_exp_query)(ca, cb)
        cells = {}
        for t in range(ctx.n_entries):
            e = ctx._entry(t)
            if e["kind"] == 1 and t < ctx.n_entries - 1:  # the sums over tree children
                lists = tuple(tuple(g.children_flat[g.child_off[i]:g.child_off[i + 1]])
                              for g, i in ((ca, e["pP"]), (cb, e["pQ"])))
                cells.setdefault(lists, []).append(e["child_idx"])
        assert cells and all(len(group) == 9 for group in cells.values())
        assert all(group.count(group[0]) == 9 for group in cells.values())
        # ... stored once: the cells of the sum pairs over one pair of lists, and
        # the matched child pair of each product row.
        stats = ctx._tape_stats()
        rows = sum(ctx._entry(t)["n"] for t in range(ctx.n_entries) if ctx._entry(t)["kind"] == 2)
        assert stats["stored_cells"] == stats["sum_cells"] - 8 * 9 * len(cells) + rows


# ---------------------------------------------------------------------------
# The flat tape


def solved(context, a, b, grad=True):
    ctx = context()
    ca, cb = compiled(a, b)
    out = ctx.solve_with_grad(ca, cb) if grad else ctx.solve_value(ca, cb)
    return ctx, out, ca, cb


def test_tape_holds_each_reachable_pair_once_in_post_order():
    a, b, _ = pair((11, "deep", False, {"share": 0.6}))
    ctx, _, ca, cb = solved(E._FlatExpectationContext, a, b, grad=False)
    n = ctx.n_entries
    assert n == reachable_pairs(a.root, b.root)
    keys = set()
    for t in range(n):
        e = ctx._entry(t)
        keys.add((e["pP"], e["pQ"]))
        assert all(c < t for c in e["child_idx"] if c != NO_TAPE_IDX)
        assert e["kind"] == {2: 0, 0: 1, 1: 2}[int(ca.kinds[e["pP"]])]
    assert len(keys) == n
    root = ctx._entry(n - 1)
    assert (root["pP"], root["pQ"]) == (ca.root_index, cb.root_index)
    assert ctx.tape_vals[-1] == E.exp_query(ca, cb)


def wide_mixture(width, seed, base):
    """A mixture of `width` products over variables 0 and 1 whose children are
    drawn from a few shared leaves per variable: every node meets `width` or
    more nodes of another such mixture, and most pairs are reached again."""
    rng = np.random.default_rng(seed)
    leaves = [[leaf(base + 1 + 100 * v + i, v, rng.dirichlet(np.ones(3))) for i in range(width // 4 + 3)]
              for v in (0, 1)]
    prods = [ProductNode(base + 1000 + i, [leaves[0][rng.integers(len(leaves[0]))],
                                           leaves[1][rng.integers(len(leaves[1]))]])
             for i in range(width)]
    return SumNode(base, prods, list(rng.dirichlet(np.ones(width))))


@pytest.mark.parametrize("width", [8, 9, 40])
def test_nodes_meeting_many_nodes_of_the_other_circuit(width):
    # A node's first eight partners and those past them are indexed apart;
    # every pair must still be recorded once and found again.
    a, b = wide_mixture(width, width, 0), wide_mixture(width, width + 1, 5000)
    ctx, _, ca, cb = solved(E._FlatExpectationContext, a, b, grad=False)
    assert ctx.n_entries == reachable_pairs(a, b)
    assert len({(ctx._entry(t)["pP"], ctx._entry(t)["pQ"]) for t in range(ctx.n_entries)}) == ctx.n_entries
    assert E.exp_query(ca, cb) == pytest.approx(rc.brute_expectation(a, b, 2, [3, 3]), rel=1e-13)
    for query in (E.exp_query, E.log_exp_query):
        assert query(ca, cb) == pytest.approx(query(a, b), rel=1e-13)
    for query in GRAD_QUERIES:
        (value, f1, f2), (ref, o1, o2) = query(ca, cb), query(a, b)
        assert value == pytest.approx(ref, rel=1e-13)
        for flat, obj in ((f1, o1), (f2, o2)):
            for node_id, arr in flat.cat_grads.items():
                np.testing.assert_allclose(arr, obj.cat_grads[node_id], rtol=1e-13)


def all_results(pairs):
    """Every query on every pair, in order: values and gradient arrays."""
    out = []
    for ca, cb in pairs:
        for query in (E.exp_query, E.log_exp_query):
            out.append(query(ca, cb))
        for query in GRAD_QUERIES:
            value, g1, g2 = query(ca, cb)
            out.append(value)
            for g in (g1, g2):
                out.extend(np.array(arr) for grads in (g.sum_grads, g.cat_grads) for arr in grads.values())
    return out


def same_results(x, y):
    return len(x) == len(y) and all(np.array_equal(u, v, equal_nan=True) for u, v in zip(x, y))


def test_calls_on_one_thread_keep_nothing_of_each_other():
    # A thread reuses the memory of its previous calls: a sequence of calls on
    # pairs of different sizes, with a failing call between them, must give
    # exactly what each call gives on a thread that never queried before.
    pairs = [compiled(*pair(case, n_vars=n)[:2]) for case, n in ((CASES[1], 8), (CASES[0], 3), (CASES[5], 6))]
    pairs.append(compiled(wide_mixture(12, 1, 0), wide_mixture(12, 2, 5000)))
    alone = []
    for p in pairs:
        thread = threading.Thread(target=lambda p=p: alone.append(all_results([p])))
        thread.start()
        thread.join()
    mismatched = compiled(leaf(1, 0, (0.5, 0.5)), leaf(2, 0, (0.2, 0.3, 0.5)))
    in_turn = []
    for p in pairs + pairs[::-1]:
        in_turn.append(all_results([p]))
        with pytest.raises(ValueError, match="leaf support sizes differ"):
            E.exp_query_and_grad(*mismatched)
    for k, results in enumerate(in_turn):
        assert same_results(results, alone[k if k < len(pairs) else 2 * len(pairs) - 1 - k])


@pytest.mark.parametrize("query", GRAD_QUERIES, ids=lambda q: q.__name__)
def test_a_query_made_during_another_on_the_same_thread(query):
    # Packaging the gradients of the outer call creates Python objects, so the
    # collector runs in the middle of it, and its callback queries again on the
    # same thread while the outer call holds the thread's memory.
    outer_pair = compiled(*pair(CASES[1], n_vars=8)[:2])
    inner_pair = compiled(*pair(CASES[0], n_vars=3)[:2])
    expected_inner = all_results([inner_pair])
    reference = query(*outer_pair)
    inner, busy = [], [False]

    def query_again(phase, info):
        if phase == "start" and not busy[0] and len(inner) < 3:
            busy[0] = True
            try:
                inner.append(all_results([inner_pair]))
            finally:
                busy[0] = False

    threshold = gc.get_threshold()
    gc.callbacks.append(query_again)
    gc.set_threshold(1)
    try:
        value, g1, g2 = query(*outer_pair)
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(query_again)
    assert inner and all(same_results(r, expected_inner) for r in inner)
    outer = [value] + [np.array(a) for g in (g1, g2) for d in (g.sum_grads, g.cat_grads) for a in d.values()]
    assert same_results(outer, [reference[0]] + [np.array(a) for g in reference[1:]
                                                 for d in (g.sum_grads, g.cat_grads) for a in d.values()])


@pytest.mark.parametrize("same_shape", [True, False])
def test_product_pairs_hold_the_matchers_pairing(same_shape):
    # Children listed in the same scope order are paired without calling the
    # matcher; the pairing must be the matcher's own, in both cases.
    a, b, _ = pair((12, "deep", same_shape, {"share": 0.3}), n_vars=6)
    ctx, _, ca, cb = solved(E._FlatExpectationContext, a, b, grad=False)
    products = [ctx._entry(t) for t in range(ctx.n_entries) if ctx._entry(t)["kind"] == 2]
    assert products
    for e in products:
        rows, cols = match_prod_children(ca.node_objs[e["pP"]], cb.node_objs[e["pQ"]], "expectation")
        assert (e["row_ind"], e["col_ind"]) == (list(rows), list(cols))


def test_shared_child_pair_is_one_entry_for_both_parents():
    shared_p, shared_q = leaf(1, 1, (0.2, 0.8)), leaf(11, 1, (0.6, 0.4))
    P = SumNode(0, [ProductNode(2, [leaf(3, 0, (0.5, 0.5)), shared_p]),
                    ProductNode(4, [shared_p, leaf(5, 0, (0.9, 0.1))])], [0.3, 0.7])
    Q = SumNode(10, [ProductNode(12, [leaf(13, 0, (0.5, 0.5)), shared_q])], [1.0])
    ctx, _, _, _ = solved(E._FlatExpectationContext, P, Q)
    products = [ctx._entry(t) for t in range(ctx.n_entries) if ctx._entry(t)["kind"] == 2]
    assert len(products) == 2
    shared = [[c for c in e["child_idx"] if c != NO_TAPE_IDX] for e in products]
    # Both product pairs point at the same (shared_p, shared_q) entry.
    assert len(set(shared[0]) & set(shared[1])) == 1
    assert products[0]["row_ind"] == [0, 1] and products[1]["col_ind"] == [1, 0]


def test_childless_pairs_are_recorded_with_empty_vectors():
    P = ProductNode(0, [SumNode(1, [], []), ProductNode(2, [])])
    Q = ProductNode(10, [SumNode(11, [], []), ProductNode(12, [])])
    ctx, (value, g1, _), _, _ = solved(E._FlatExpectationContext, P, Q)
    entries = [ctx._entry(t) for t in range(ctx.n_entries)]
    empty_sum = next(e for e in entries if e["kind"] == 1)
    empty_prod = next(e for e in entries if e["kind"] == 2 and e["n"] == 0)
    assert empty_sum["child_idx"] == [] and empty_sum["V"] == []
    assert empty_prod["row_ind"] == empty_prod["col_ind"] == empty_prod["child_idx"] == []
    assert value == 0.0 and g1.sum_grads[1].shape == (0,)
    assert E.log_exp_query(*compiled(P, Q)) == -math.inf


# ---------------------------------------------------------------------------
# Sweeps


def test_product_rule_with_a_zero_child_uses_prefix_and_suffix_products():
    # Child pair values 2, 0 and 5: adjoints g*0*5, g*2*5 and g*2*0.
    def circuit(base, a, b, c):
        return ProductNode(base, [leaf(base + 1, 0, a), leaf(base + 2, 1, b), leaf(base + 3, 2, c)])
    P = circuit(0, [2.0], [1.0, 0.0], [5.0])
    Q = circuit(10, [1.0], [0.0, 1.0], [1.0])
    ctx, (value, g1, g2), _, _ = solved(E._FlatExpectationContext, P, Q)
    assert value == 0.0
    assert ctx.tape_vals == [2.0, 0.0, 5.0, 0.0]
    assert ctx._entry(3)["child_vals"] == [2.0, 0.0, 5.0]
    assert ctx.tape_adjoints == [0.0, 10.0, 0.0, 1.0]
    np.testing.assert_array_equal(g1.cat_grads[2], [0.0, 10.0])
    np.testing.assert_array_equal(g1.cat_grads[1], [0.0])
    np.testing.assert_array_equal(g2.cat_grads[12], [10.0, 0.0])


def test_pairs_with_zero_adjoint_add_nothing():
    # Linear space: the second leaf pair is reached only through zero weights.
    # Its table holds an infinity, so a rule run with adjoint 0.0 would add NaN.
    def circuit(base):
        return SumNode(base, [leaf(base + 1, 0, (0.3, 0.7)), leaf(base + 2, 0, (math.inf, 1.0))],
                       [1.0, 0.0])
    ctx, (_, g1, g2), _, _ = solved(E._FlatExpectationContext, circuit(0), circuit(10))
    zero_pairs = [t for t, g in enumerate(ctx.tape_adjoints) if g == 0.0]
    assert len(zero_pairs) == 3  # every pair involving a leaf 2
    np.testing.assert_array_equal(g1.cat_grads[2], [0.0, 0.0])
    np.testing.assert_array_equal(g2.cat_grads[12], [0.0, 0.0])
    np.testing.assert_array_equal(g1.cat_grads[1], [0.3, 0.7])


def test_log_space_leaf_pairs_of_value_minus_infinity():
    # A leaf pair with disjoint supports has value -inf. Under a finite sum pair its
    # log value's adjoint is exactly 0.0, yet its log-adjoint is finite and its
    # tables get their share of d log E / d theta (E = 0.25).
    disjoint_p, disjoint_q = leaf(1, 0, (1.0, 0.0)), leaf(11, 0, (0.0, 1.0))
    P = SumNode(0, [disjoint_p, leaf(2, 0, (0.5, 0.5))], [0.5, 0.5])
    Q = SumNode(10, [disjoint_q], [1.0])
    ctx, (value, g1, g2), _, _ = solved(E._FlatLogExpectationContext, P, Q)
    assert value == pytest.approx(math.log(0.25))
    entries = [ctx._entry(t) for t in range(ctx.n_entries)]
    minus_inf = [t for t, e in enumerate(entries) if e["kind"] == 0 and e["ell"] == -math.inf]
    assert len(minus_inf) == 1 and ctx.tape_adjoints[minus_inf[0]] == 0.0
    assert ctx.tape_adjoints[-1] == 1.0
    np.testing.assert_allclose(g1.cat_grads[1], [0.0, 2.0], rtol=1e-15)
    np.testing.assert_allclose(g1.cat_grads[2], [0.0, 2.0], rtol=1e-15)
    np.testing.assert_allclose(g2.cat_grads[11], [3.0, 1.0], rtol=1e-15)
    # At the root the formulas are applied as they stand, as on the object path.
    value, g1, g2 = E.log_exp_query_and_grad(*compiled(disjoint_p, disjoint_q))
    assert value == -math.inf
    assert np.isnan(g1.cat_grads[1][0]) and g1.cat_grads[1][1] == math.inf


def test_a_context_can_be_solved_again():
    a, b, _ = pair(CASES[2])
    ca, cb = compiled(a, b)
    ctx = E._FlatLogExpectationContext()
    first = ctx.solve_with_grad(ca, cb)
    second = ctx.solve_with_grad(ca, cb)
    assert first[0] == second[0] and ctx.log_space == 1 and ctx.g0 is ca and ctx.g1 is cb
    for x, y in zip(first[1].cat_grads.values(), second[1].cat_grads.values()):
        np.testing.assert_array_equal(x, y)
    assert ctx.solve_value(ca, cb) == first[0]


@pytest.mark.skipif(os.environ.get("TAVRO_SANITIZED") == "1",
                    reason="the sanitizer runtime cannot work under an address-space limit")
def test_failures_inside_a_sweep_are_raised():
    # The pairs are recorded and valued without the interpreter lock. Under an
    # address-space limit that leaves 110 MB, the 9,000,000 leaf pairs of two
    # sums over 3000 distinct leaves each do not fit (their values alone take
    # 72 MB), and every query raises MemoryError instead of answering 0.0 or
    # partial gradients; the module stays usable.
    code = textwrap.dedent("""
        import resource
        from tavro.circuit import Circuit
        from tavro.nodes import CategoricalInputNode as C, SumNode
        import tavro.queries.expectation as E

        def wide(base, k=3000):
            leaves = [C(base + 1 + i, 0, [0.5, 0.5]) for i in range(k)]
            return Circuit(SumNode(base, leaves, [1.0 / k] * k)).compile()

        a, b = wide(0), wide(10_000)
        small = wide(20_000, 2)
        E.exp_query(small, small)
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + 110 * 2**20, resource.RLIM_INFINITY))
        for query in (E.exp_query, E.log_exp_query, E.exp_query_and_grad, E.log_exp_query_and_grad):
            try:
                query(a, b)
                print(query.__name__, "answered")
            except MemoryError:
                print(query.__name__, "MemoryError")
        print(E.exp_query(small, small))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    lines = out.stdout.split("\n")
    assert lines[:4] == ["exp_query MemoryError", "log_exp_query MemoryError",
                         "exp_query_and_grad MemoryError", "log_exp_query_and_grad MemoryError"]
    assert float(lines[4]) == pytest.approx(0.5)


# ---------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize("query", [E.exp_query, E.log_exp_query] + GRAD_QUERIES,
                         ids=lambda q: q.__name__)
@pytest.mark.parametrize("P, Q, message", [
    (leaf(0, 0, (0.5, 0.5)), SumNode(10, [leaf(11, 0, (0.5, 0.5))], [1.0]),
     "expectation incompatible: cannot couple node kinds 2 with 0"),
    (SumNode(0, [leaf(1, 0, (1.0,))], [1.0]), ProductNode(10, [leaf(11, 0, (1.0,))]),
     "expectation incompatible: cannot couple node kinds 0 with 1"),
    (leaf(0, 0, (0.5, 0.5)), leaf(10, 1, (0.2, 0.3, 0.5)),
     "expectation incompatible: leaf scope variables differ"),
    (leaf(0, 1, (0.5, 0.5)), leaf(10, 1, (0.2, 0.3, 0.5)),
     "expectation incompatible: leaf support sizes differ"),
])
def test_incompatible_circuits(query, P, Q, message):
    with pytest.raises(ValueError) as err:
        query(*compiled(P, Q))
    assert str(err.value) == message


def test_children_whose_scopes_hash_alike_are_paired_by_scope():
    # Scopes {0, 4, 5} and {1, 2, 6} agree in length, sum and sum of squares;
    # listed in opposite orders by the two products, they must still be paired
    # by what they hold.
    def part(first_id, variables):
        return ProductNode(first_id, [leaf(first_id + 1 + k, v, (0.1 + 0.1 * k, 0.9 - 0.1 * k))
                                      for k, v in enumerate(variables)])

    P = ProductNode(0, [part(10, (0, 4, 5)), part(20, (1, 2, 6))])
    Q = ProductNode(100, [part(120, (1, 2, 6)), part(110, (0, 4, 5))])
    for query in (E.exp_query, E.log_exp_query):
        assert query(*compiled(P, Q)) == query(P, Q)


def test_incompatible_product_decompositions():
    P = ProductNode(0, [leaf(1, 0, (0.5, 0.5)), leaf(2, 1, (0.5, 0.5))])
    Q = ProductNode(10, [leaf(11, 0, (0.5, 0.5)), leaf(12, 2, (0.5, 0.5))])
    with pytest.raises(ValueError, match="^expectation incompatible: "):
        E.exp_query_and_grad(*compiled(P, Q))


def test_private_methods_refuse_bad_use():
    a, b, _ = pair(CASES[0])
    ca, cb = compiled(a, b)
    ctx = E._FlatExpectationContext()
    with pytest.raises(RuntimeError):
        ctx._record_pair(0, 0)
    with pytest.raises(RuntimeError):
        ctx._materialize(1.0)
    ctx.solve_value(ca, cb)
    with pytest.raises(IndexError):
        ctx._record_pair(ca.n_nodes, 0)
    with pytest.raises(IndexError):
        ctx._entry(ctx.n_entries)
    with pytest.raises(ValueError):
        ctx._grads_for(ca, [0.0], 1)
    pool = np.arange(len(ca.children_flat), dtype=float)
    grads = ctx._grads_for(ca, pool, 1)
    assert list(grads) == by_kind(ca, 0)
    start = int(ca.child_off[ca.root_index])
    np.testing.assert_array_equal(grads[int(ca.node_ids[ca.root_index])],
                                  pool[start:int(ca.child_off[ca.root_index + 1])])
    ctx._reset_flat()
    assert ctx.g0 is None and ctx.n_entries == 0


def test_uninitialised_compiled_circuit_is_refused():
    blank = CompiledCircuit.__new__(CompiledCircuit)
    ok = CompiledCircuit(leaf(0, 0, (1.0,)))
    with pytest.raises(TypeError, match="not initialised"):
        E.exp_query(blank, ok)
