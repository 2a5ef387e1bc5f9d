"""E_Q[P(X)] and log E_Q[P(X)] over object graphs: values against brute-force
enumeration, gradients against finite differences, operand handling and errors."""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import randcircuits as rc
from tavro._graph import CompiledCircuit
from tavro.nodes import (BernoulliInputNode, CategoricalInputNode, ProductNode, SumNode)
from tavro.queries import expectation as E
from tavro.queries._engine import CoupleContext, TapeEntry, match_prod_children

QUERIES = [E.exp_query, E.exp_query_and_grad, E.log_exp_query, E.log_exp_query_and_grad]
LINEAR = [E.exp_query, E.exp_query_and_grad]
LOG = [E.log_exp_query, E.log_exp_query_and_grad]


def value_of(query, a, b):
    out = query(a, b)
    return out[0] if isinstance(out, tuple) else out


def leaf(i, var, table):
    return CategoricalInputNode(i, var, list(table))


# Random pairs used throughout: (seed, style, same_shape, realize options).
CASES = [
    (1, "mixture", True, {}),
    (2, "tree", True, {"share": 0.4}),
    (3, "deep", True, {"normalized": False}),
    (4, "spine", True, {"zero_weights": 0.3, "zero_probs": 0.3}),
    (5, "tree", False, {"share": 0.3, "zero_weights": 0.2}),
    (6, "deep", False, {"zero_probs": 0.4, "normalized": False}),
    (7, "mixture", False, {"zero_weights": 0.3, "zero_probs": 0.3, "share": 0.5}),
    (8, "spine", False, {"normalized": False, "share": 0.3}),
    (9, "deep", True, {"zero_weights": 0.4, "zero_probs": 0.5, "share": 0.4}),
]


def pair(case, n_vars=4, **extra):
    seed, style, same_shape, options = case
    return rc.compatible_pair(seed, n_vars=n_vars, style=style, same_shape=same_shape,
                              first_id1=0, first_id2=10_000, **options, **extra)


# ---------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[1]}-{c[0]}")
def test_values_equal_brute_force_enumeration(case):
    a, b, cards = pair(case)
    ref = rc.brute_expectation(a, b, 4, cards)
    assert E.exp_query(a, b) == pytest.approx(ref, rel=1e-12, abs=1e-300)
    assert E.exp_query_and_grad(a, b)[0] == E.exp_query(a, b)
    log_value = E.log_exp_query(a, b)
    if ref == 0.0:
        assert log_value == -math.inf
    else:
        assert log_value == pytest.approx(math.log(ref), rel=1e-12, abs=1e-12)
    assert E.log_exp_query_and_grad(a, b)[0] == log_value


def test_same_circuit_twice_gives_sum_of_squares_and_forms_mix_freely():
    a, b, cards = pair(CASES[1])
    assert E.exp_query(a, a) == pytest.approx(np.sum(rc.joint(a, 4, cards) ** 2), rel=1e-12)
    assert E.exp_query(a, b.root) == E.exp_query(a, b) == E.exp_query(a.root, b.root)


def test_log_space_does_not_underflow():
    # 400 independent variables with tables (1e-3, 1e-3): the inner product is
    # (2e-6)**400, far below the smallest double.
    leaves1 = [leaf(i, i, (1e-3, 1e-3)) for i in range(400)]
    leaves2 = [leaf(i, i, (1e-3, 1e-3)) for i in range(400)]
    a, b = ProductNode(1000, leaves1), ProductNode(1000, leaves2)
    assert E.exp_query(a, b) == 0.0
    assert E.log_exp_query(a, b) == pytest.approx(400 * math.log(2e-6), rel=1e-13)
    value, g1, _ = E.log_exp_query_and_grad(a, b)
    # d log E / d p_k = q_k / (p . q) = 1e-3 / 2e-6.
    assert np.allclose(g1.cat_grads[0], [500.0, 500.0], rtol=1e-12)


@pytest.mark.parametrize("query, empty_sum, empty_product",
                         [(E.exp_query, 0.0, 1.0), (E.log_exp_query, -math.inf, 0.0)])
def test_nodes_without_children(query, empty_sum, empty_product):
    assert query(SumNode(1, [], []), SumNode(2, [], [])) == empty_sum
    assert query(ProductNode(1, []), ProductNode(2, [])) == empty_product


@pytest.mark.parametrize("query", [E.exp_query_and_grad, E.log_exp_query_and_grad])
def test_childless_sum_still_gets_an_entry_in_the_gradient_form(query):
    # Under a product the empty sum pair gets a nonzero adjoint, so its rule runs
    # and leaves a zero-length weight array.
    def circuit(base):
        return ProductNode(base, [SumNode(base + 1, [], []), leaf(base + 2, 0, (0.5, 0.5))])
    _, g1, g2 = query(circuit(0), circuit(10))
    assert g1.sum_grads[1].shape == (0,) and g2.sum_grads[11].shape == (0,)


# ---------------------------------------------------------------------------
# Gradients


def assert_grads_match(grads, fd, scale, rtol=1e-7):
    for kind, got in (("sum", grads.sum_grads), ("leaf", grads.cat_grads)):
        for node_id, expected in fd[kind].items():
            actual = got.get(node_id, np.zeros_like(expected))
            np.testing.assert_allclose(actual, expected, rtol=rtol, atol=1e-9 * scale,
                                       err_msg=f"{kind} node {node_id}")
    # No array for a node that is not in the circuit.
    assert set(grads.sum_grads) <= set(fd["sum"])
    assert set(grads.cat_grads) <= set(fd["leaf"])


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[1]}-{c[0]}")
def test_linear_gradients_equal_finite_differences(case):
    a, b, _ = pair(case, n_vars=3)
    value, g1, g2 = E.exp_query_and_grad(a, b)
    assert g1.value == g2.value == value
    fd1, fd2 = rc.fd_gradients(E.exp_query, a, b)
    assert_grads_match(g1, fd1, abs(value) + 1)
    assert_grads_match(g2, fd2, abs(value) + 1)


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[1]}-{c[0]}")
@pytest.mark.parametrize("zero_side", [1, 2])
def test_log_gradients_equal_finite_differences(case, zero_side):
    # d log E / d w = (dE / dw) / E, and E is multilinear in each parameter, so the
    # central difference of the linear value is exact up to rounding. Zero weights
    # and zero probabilities sit on one side only: every pair value stays positive
    # (pairs of value zero are covered by the tests below).
    seed, style, same_shape, options = case
    options = dict(options)
    for key in ("zero_weights", "zero_probs"):
        if key in options:
            options[key + str(zero_side)] = options.pop(key)
    a, b, _ = pair((seed, style, same_shape, options), n_vars=3)
    value, g1, g2 = E.log_exp_query_and_grad(a, b)
    linear = E.exp_query(a, b)
    assert value == pytest.approx(math.log(linear), rel=1e-12, abs=1e-12)
    fd1, fd2 = rc.fd_gradients(lambda x, y: E.exp_query(x, y) / linear, a, b)
    assert_grads_match(g1, fd1, 1.0)
    assert_grads_match(g2, fd2, 1.0)


def test_product_rule_with_a_zero_child_pair():
    # Child pair values 2, 0 and 5 (unnormalised one-entry tables and disjoint
    # supports for the middle pair): only the middle pair has a nonzero local
    # derivative, 2 * 5.
    def circuit(base, a, b, c):
        return ProductNode(base, [leaf(base + 1, 0, a), leaf(base + 2, 1, b), leaf(base + 3, 2, c)])
    P = circuit(0, [2.0], [1.0, 0.0], [5.0])
    Q = circuit(10, [1.0], [0.0, 1.0], [1.0])
    value, g1, g2 = E.exp_query_and_grad(P, Q)
    assert value == 0.0
    assert list(g1.cat_grads[2]) == [0.0, 10.0]   # q_k * 2 * 5
    assert list(g2.cat_grads[12]) == [10.0, 0.0]  # p_k * 2 * 5
    # The other two pairs get adjoints 0 * 5 and 2 * 0, exactly 0.0: skipped.
    assert set(g1.cat_grads) == {2} and set(g2.cat_grads) == {12}


def test_gradient_dicts_follow_first_touch_order():
    # Pairs are recorded leaf (A), leaf (B), product, sum; the reverse sweep
    # touches the sum first, then B's pair, then A's.
    def circuit(base):
        A, B = leaf(base + 1, 0, (0.4, 0.6)), leaf(base + 2, 1, (0.1, 0.9))
        prod = ProductNode(base + 3, [A, B])
        return SumNode(base + 4, [prod], [1.0])
    _, g1, g2 = E.exp_query_and_grad(circuit(0), circuit(10))
    assert list(g1.sum_grads) == [4] and list(g1.cat_grads) == [2, 1]
    assert list(g2.sum_grads) == [14] and list(g2.cat_grads) == [12, 11]
    assert all(arr.dtype == np.float64 for arr in g1.cat_grads.values())


def test_nodes_reached_only_through_zero_weights_get_no_arrays():
    # The reverse sweep skips pairs whose adjoint is exactly 0.0.
    def circuit(base, w):
        return SumNode(base, [leaf(base + 1, 0, (0.3, 0.7)), leaf(base + 2, 0, (0.5, 0.5))], w)
    _, g1, g2 = E.exp_query_and_grad(circuit(0, [1.0, 0.0]), circuit(10, [1.0, 0.0]))
    assert list(g1.cat_grads) == [1] and list(g2.cat_grads) == [11]
    np.testing.assert_array_equal(g1.sum_grads[0], [0.3 * 0.3 + 0.7 * 0.7, 0.3 * 0.5 + 0.7 * 0.5])


def test_log_space_pairs_of_value_zero():
    # The leaf pair (1, 11) has disjoint supports: value 0, log value -inf. It still
    # carries its share of d log E / d theta = (dE / d theta) / E, with E = 0.25.
    disjoint_p, disjoint_q = leaf(1, 0, (1.0, 0.0)), leaf(11, 0, (0.0, 1.0))
    P = SumNode(5, [disjoint_p, leaf(2, 0, (0.5, 0.5))], [0.5, 0.5])
    Q = SumNode(15, [disjoint_q], [1.0])
    for a, b in ((P, Q), (CompiledCircuit(P), CompiledCircuit(Q))):
        value, g1, g2 = E.log_exp_query_and_grad(a, b)
        assert value == math.log(0.25)
        np.testing.assert_allclose(g1.cat_grads[1], [0.0, 2.0], rtol=1e-15)
        np.testing.assert_allclose(g1.cat_grads[2], [0.0, 2.0], rtol=1e-15)
        np.testing.assert_allclose(g1.sum_grads[5], [0.0, 2.0], rtol=1e-15)
        np.testing.assert_allclose(g2.cat_grads[11], [3.0, 1.0], rtol=1e-15)
        np.testing.assert_allclose(g2.sum_grads[15], [1.0], rtol=1e-15)

    # When the root pair itself has value 0 the gradient of log E is undefined: the
    # rules on the adjoints of the log values apply as they stand (exp(-inf - -inf)
    # is NaN).
    value, g1, g2 = E.log_exp_query_and_grad(disjoint_p, disjoint_q)
    assert value == -math.inf
    assert np.isnan(g1.cat_grads[1][0]) and g1.cat_grads[1][1] == math.inf
    assert g2.cat_grads[11][0] == math.inf and np.isnan(g2.cat_grads[11][1])


@pytest.mark.parametrize("case", [c for c in CASES if c[0] in (4, 6, 9)],
                         ids=lambda c: f"{c[1]}-{c[0]}")
@pytest.mark.parametrize("form", ["object", "compiled"])
def test_log_gradients_equal_linear_gradients_over_e_through_pairs_of_value_zero(case, form):
    # Zero weights and probabilities on both sides: some pairs have value 0. The
    # linear gradients are exact (checked against finite differences above).
    a, b, _ = pair(case)
    ca, cb = a.compile(), b.compile()
    linear_ctx = E._FlatExpectationContext()
    linear, l1, l2 = linear_ctx.solve_with_grad(ca, cb)
    assert linear > 0 and 0.0 in linear_ctx.tape_vals
    value, g1, g2 = E.log_exp_query_and_grad(*((a, b) if form == "object" else (ca, cb)))
    assert value == pytest.approx(math.log(linear), rel=1e-13)
    for got, ref in ((g1, l1), (g2, l2)):
        for got_dict, ref_dict in ((got.sum_grads, ref.sum_grads), (got.cat_grads, ref.cat_grads)):
            assert set(got_dict) <= set(ref_dict)
            for node_id, expected in ref_dict.items():
                actual = got_dict.get(node_id, np.zeros_like(expected))
                np.testing.assert_allclose(actual, expected / linear, rtol=1e-12, atol=0,
                                           err_msg=f"node {node_id}")


@pytest.mark.parametrize("tiny", [0.0, 5e-324])
def test_log_gradients_are_exact_where_the_linear_value_underflows(tiny):
    # 300 leaf pairs of value 2e-6 times the sum pair of the test above, whose
    # first child pair has value 0 or 5e-324: E = 0.25 * (2e-6)**300 is 0.0 in
    # linear space, and the first child pair's share of E (about 1e-323 at most)
    # would underflow. d log E / d p_k = q_k / (p . q) for the 300 leaves; for the
    # sum pair's nodes the values of the test above.
    def circuit(base, sum_node):
        leaves = [leaf(base + 1 + i, 1 + i, (1e-3, 1e-3)) for i in range(300)]
        return ProductNode(base, leaves + [sum_node])
    P = circuit(1000, SumNode(5, [leaf(1, 0, (1.0, tiny)), leaf(2, 0, (0.5, 0.5))], [0.5, 0.5]))
    Q = circuit(2000, SumNode(15, [leaf(11, 0, (0.0, 1.0))], [1.0]))
    assert E.exp_query(P, Q) == 0.0
    for a, b in ((P, Q), (CompiledCircuit(P), CompiledCircuit(Q))):
        value, g1, g2 = E.log_exp_query_and_grad(a, b)
        assert value == pytest.approx(math.log(0.25) + 300 * math.log(2e-6), rel=1e-14)
        for grads, base in ((g1, 1000), (g2, 2000)):
            for i in range(300):
                np.testing.assert_allclose(grads.cat_grads[base + 1 + i], [500.0, 500.0], rtol=1e-12)
        np.testing.assert_allclose(g1.cat_grads[1], [0.0, 2.0], rtol=1e-12)
        np.testing.assert_allclose(g1.cat_grads[2], [0.0, 2.0], rtol=1e-12)
        np.testing.assert_allclose(g1.sum_grads[5], [0.0, 2.0], rtol=1e-12, atol=1e-300)
        np.testing.assert_allclose(g2.cat_grads[11], [3.0, 1.0], rtol=1e-12)
        np.testing.assert_allclose(g2.sum_grads[15], [1.0], rtol=1e-12)


# ---------------------------------------------------------------------------
# The pair recursion


def reachable_pairs(r1, r2):
    """The distinct node pairs the recursion visits, by a plain traversal."""
    seen, stack = set(), [(r1, r2)]
    while stack:
        p, q = stack.pop()
        if (id(p), id(q)) in seen:
            continue
        seen.add((id(p), id(q)))
        if p.node_kind == 0:
            stack += [(c, d) for c in p.children() for d in q.children()]
        elif p.node_kind == 1:
            _, cols = match_prod_children(p, q, "expectation")
            stack += [(p.children()[i], q.children()[j]) for i, j in enumerate(cols)]
    return len(seen)


@pytest.mark.parametrize("context", [E.ExpectationContext, E.LogExpectationContext])
def test_each_pair_is_recorded_once(context):
    a, b, _ = pair((11, "deep", False, {"share": 0.6}))
    ctx = context()
    ctx.reset_base()
    ctx.recording = 1
    value = ctx.couple_value(a.root, b.root, 0, 1)
    assert ctx.tape_size == reachable_pairs(a.root, b.root)
    query = E.exp_query if context is E.ExpectationContext else E.log_exp_query
    assert value == query(a, b)


def test_value_forms_record_nothing():
    a, b, _ = pair(CASES[0])
    ctx = E.ExpectationContext()
    ctx.couple_value(a.root, b.root, 0, 1)
    assert ctx.tape_size == 0 and ctx.recording == 0


@pytest.mark.parametrize("kind", ["sum", "prod"])
@pytest.mark.parametrize("query", QUERIES, ids=lambda q: q.__name__)
def test_deep_chains_do_not_overflow_the_stack(kind, query):
    c = rc.chain(100_000, kind)
    out = query(c, c)
    expected = 0.3 * 0.3 + 0.7 * 0.7
    value = out[0] if isinstance(out, tuple) else out
    assert value == pytest.approx(expected if query in LINEAR else math.log(expected), rel=1e-12)
    if isinstance(out, tuple):
        _, g1, g2 = out
        assert len(g1.sum_grads) == (100_000 if kind == "sum" else 0)
        scale = 1.0 if query is E.exp_query_and_grad else 1 / expected
        assert np.allclose(g2.cat_grads[0], np.array([0.3, 0.7]) * scale, rtol=1e-12)


# ---------------------------------------------------------------------------
# Operands and arguments


@pytest.mark.parametrize("query", QUERIES, ids=lambda q: q.__name__)
def test_arguments(query):
    a, b, _ = pair(CASES[0])
    assert value_of(query, a, b) == value_of(lambda x, y: query(circuit1=x, circuit2=y), a, b)
    assert value_of(query, a, b) == value_of(lambda x, y: query(circuit2=y, circuit1=x), a, b)
    for bad in (lambda: query(a), lambda: query(a, b, a), lambda: query(a, circuit3=b),
                lambda: query(a, b, circuit1=a), lambda: query()):
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize("query", QUERIES, ids=lambda q: q.__name__)
def test_operand_forms(query):
    a, b, _ = pair(CASES[0])
    mixed = ("pairwise queries require both operands to be the same kind: either both "
             "Circuit/CircuitNode or both CompiledCircuit")
    for x, y in ((a.compile(), b), (a, b.compile()), (a.compile(), None), (a.root, b.compile())):
        with pytest.raises(TypeError) as err:
            query(x, y)
        assert str(err.value) == mixed
    for x, y in ((None, a), (a, None), (3, a), (a, "circuit"), ([a.root], a)):
        with pytest.raises(TypeError) as err:
            query(x, y)
        assert str(err.value) == "expected a Circuit or CircuitNode"


def bernoulli_sum(base):
    return SumNode(base, [BernoulliInputNode(base + 1, 0, 0.3)], [1.0])


@pytest.mark.parametrize("query", QUERIES, ids=lambda q: q.__name__)
@pytest.mark.parametrize("P, Q, message", [
    (SumNode(0, [leaf(1, 0, (1.0,))], [1.0]), ProductNode(10, [leaf(11, 0, (1.0,))]),
     "expectation incompatible: cannot couple SumNode with ProductNode"),
    (leaf(0, 0, (0.5, 0.5)), SumNode(10, [leaf(11, 0, (0.5, 0.5))], [1.0]),
     "expectation incompatible: cannot couple CategoricalInputNode with SumNode"),
    (ProductNode(0, [leaf(1, 0, (1.0,))]), BernoulliInputNode(10, 0, 0.5),
     "expectation incompatible: cannot couple ProductNode with BernoulliInputNode"),
    (leaf(0, 0, (0.5, 0.5)), leaf(10, 1, (0.2, 0.3, 0.5)),
     "expectation incompatible: leaf nodes have different scopes"),
    (leaf(0, 2, (0.5, 0.5)), leaf(10, 2, (0.2, 0.3, 0.5)),
     "expectation incompatible: leaf nodes have different cardinalities (2 vs 3)"),
    (bernoulli_sum(0), SumNode(10, [leaf(11, 0, (0.1, 0.2, 0.7))], [1.0]),
     "expectation incompatible: leaf nodes have different cardinalities (2 vs 3)"),
])
def test_incompatible_circuits(query, P, Q, message):
    with pytest.raises(ValueError) as err:
        query(P, Q)
    assert str(err.value) == message


@pytest.mark.parametrize("query", QUERIES, ids=lambda q: q.__name__)
def test_incompatible_product_decompositions(query):
    # Products splitting {0, 1, 2} differently cannot be matched.
    P = ProductNode(0, [leaf(1, 0, (0.5, 0.5)), ProductNode(2, [leaf(3, 1, (0.5, 0.5)), leaf(4, 2, (1.0,))])])
    Q = ProductNode(10, [ProductNode(11, [leaf(12, 0, (0.5, 0.5)), leaf(13, 1, (0.5, 0.5))]), leaf(14, 2, (1.0,))])
    with pytest.raises(ValueError, match="^expectation incompatible: "):
        query(P, Q)
    with pytest.raises(ValueError, match="^expectation incompatible: "):
        query(P, ProductNode(20, [leaf(21, 0, (0.5, 0.5))]))


# ---------------------------------------------------------------------------
# Helpers and classes


@pytest.mark.parametrize("x, expected", [
    (math.e, 1.0), (1.0, 0.0), (0.0, -math.inf), (-1.0, -math.inf), (math.nan, -math.inf),
    (math.inf, math.inf), (5e-324, math.log(5e-324)),
])
def test_safe_log(x, expected):
    assert E._safe_log(x) == expected


@pytest.mark.parametrize("terms, expected", [
    ([], -math.inf),
    ([-math.inf, -math.inf], -math.inf),
    ([math.nan, math.inf, -math.inf], -math.inf),
    ([0.0, math.log(3.0)], math.log(4.0)),
    ([math.nan, 1.0, math.inf], 1.0),
    ([-1000.0, -1000.0], -1000.0 + math.log(2.0)),
    ([1.7976931348623157e308, 0.0], 1.7976931348623157e308),
    ([-1.7976931348623157e308], -1.7976931348623157e308),
])
def test_finite_logsumexp(terms, expected):
    assert E._finite_logsumexp(terms) == pytest.approx(expected, rel=1e-15)


def test_exp_many_is_bit_for_bit_math_exp():
    # The log-space sweeps take their exps in batches; every value must be what
    # the C library's exp gives, over the whole range, at the edges of the fast
    # path and at the special values, in every position of a batch.
    rng = np.random.default_rng(5)
    edges = [0.0, -0.0, 2.0**-54, -(2.0**-54), 2.0**-55, 511.9999999999999, 512.0, -512.0,
             -745.2, -708.4, 709.78, 709.79, math.inf, -math.inf, math.nan, 1e-300, -1e-310]
    values = np.concatenate([
        rng.uniform(-750.0, 750.0, 40_000), rng.uniform(-40.0, 0.0, 40_000),
        rng.standard_normal(10_000) * 2.0 ** rng.integers(-70, 10, 10_000),
        rng.integers(0, 2**64, 10_000, dtype=np.uint64).view(np.float64), np.array(edges * 3)])
    got = np.asarray(E._exp_many(values.tolist()))

    def exp_or_inf(v):
        try:
            return math.exp(v)
        except OverflowError:
            return math.inf

    want = np.array([exp_or_inf(v) for v in values])
    assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist()


def test_classes():
    entries = ["_ExpLeaf", "_ExpSumSum", "_ExpProdProd", "_LogExpLeaf", "_LogExpSumSum", "_LogExpProdProd"]
    for name in entries:
        entry = getattr(E, name)()
        assert isinstance(entry, TapeEntry) and entry.P is None
        # An entry that was never recorded holds no nodes: refused, not a crash.
        if name != "_LogExpProdProd":
            with pytest.raises(ValueError):
                entry.backward(E.ExpectationContext(), 1.0)
    for name in ["ExpectationContext", "LogExpectationContext", "_FlatExpBase",
                 "_FlatExpectationContext", "_FlatLogExpectationContext"]:
        ctx = getattr(E, name)()
        assert isinstance(ctx, CoupleContext) and ctx.recording == 0
    assert issubclass(E._FlatExpectationContext, E._FlatExpBase)
    assert issubclass(E._FlatLogExpectationContext, E._FlatExpBase)
    leaf_node = leaf(0, 0, (0.5, 0.5))
    with pytest.raises(TypeError):
        E.ExpectationContext()._leaf(leaf_node, SumNode(1, [], []), 0, 1)


def test_docstrings():
    for query, first in [(E.exp_query, "exp_query(circuit1, circuit2) -> double"),
                         (E.exp_query_and_grad, "exp_query_and_grad(circuit1, circuit2) -> tuple"),
                         (E.log_exp_query, "log_exp_query(circuit1, circuit2) -> double"),
                         (E.log_exp_query_and_grad, "log_exp_query_and_grad(circuit1, circuit2) -> tuple")]:
        doc = query.__doc__
        assert doc.splitlines()[0] == first
        assert "Args:" in doc and "Returns:" in doc and "circuit1" in doc and "circuit2" in doc
    assert "ValueError" in E.exp_query.__doc__
    assert E.__doc__.startswith("Tractable inner-product queries between two compatible PCs.")


def test_module_start_up_in_a_fresh_interpreter():
    code = textwrap.dedent("""
        import sys
        import tavro.queries.expectation as E
        assert "tavro.circuit" not in sys.modules, "tavro.circuit imported at load"
        names = [k for k in vars(E) if not k.startswith("__")]
        print(" ".join(names))
        import numpy
        assert E.np is numpy
        from tavro.nodes import CategoricalInputNode as C
        print(E.exp_query(C(0, 0, [0.5, 0.5]), C(1, 0, [0.2, 0.8])))
        assert "tavro.circuit" in sys.modules
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    names, value = out.stdout.split("\n")[:2]
    assert names.split()[:16] == [
        "_ExpLeaf", "_ExpSumSum", "_ExpProdProd", "ExpectationContext",
        "_LogExpLeaf", "_LogExpSumSum", "_LogExpProdProd", "LogExpectationContext",
        "_FlatExpBase", "_FlatExpectationContext", "_FlatLogExpectationContext", "np",
        "exp_query", "exp_query_and_grad", "log_exp_query", "log_exp_query_and_grad"]
    assert float(value) == 0.5
