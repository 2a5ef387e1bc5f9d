"""Property tests over random inputs: random circuits (zero, NaN and infinite
parameters, childless nodes, shared sub-circuits, repeated ids), random ground
metrics and random tables. Every call either answers or raises the documented
exception; where a cheap oracle exists (the compiled path against the object
path, a literal transcription, brute-force enumeration, a finite value for a
proper distribution) the answer is checked against it."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import randcircuits as rc
import strategies as S
from reference.zand_ref import literal_forward, literal_grad
from tavro._graph import CompiledCircuit
from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode, SumNode
from tavro.metrics import PNormMetric
from tavro.queries import expectation as E
from tavro.queries import zand
from tavro.solvers import northwest as NW

FUZZ = settings(max_examples=150, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                       HealthCheck.function_scoped_fixture])
EACH = settings(FUZZ, max_examples=60)  # per query, for tests run once per query


def outcome(fn, *args, **kwargs):
    """("ok", result) or ("raised", exception); only the documented kinds of
    exception are caught, anything else fails the test."""
    try:
        return "ok", fn(*args, **kwargs)
    except (ValueError, TypeError, S.MetricFailure) as exc:
        return "raised", exc


def same_float(x, y):
    return x == y or (math.isnan(x) and math.isnan(y))


def assert_same_arrays(a, b):
    assert a.dtype == b.dtype == np.float64 and a.shape == b.shape
    np.testing.assert_array_equal(a, b)  # NaN equals NaN here


def compile_or_none(drawn):
    return None if drawn.circuit is None else CompiledCircuit(drawn.circuit)


# ---------------------------------------------------------------------------
# Compiled circuits


@FUZZ
@given(S.circuits())
def test_compiled_arrays_describe_the_circuit(drawn):
    if drawn.circuit is None:
        with pytest.raises(ValueError, match="share the id"):
            CompiledCircuit(drawn.root)
        return
    g = drawn.circuit.compile()
    nodes = drawn.circuit.nodes()
    assert g.n_nodes == len(nodes) and g.root_index == g.n_nodes - 1
    assert g.node_objs[g.root_index] is drawn.root
    assert len(g.child_off) == len(g.leaf_pmf_off) == g.n_nodes + 1
    for k, node in enumerate(g.node_objs):
        assert int(g.kinds[k]) == node.node_kind and int(g.node_ids[k]) == node.id
        kids = g.children_flat[g.child_off[k]:g.child_off[k + 1]]
        assert all(c < k for c in kids)
        if node.node_kind == 2:
            table = g.leaf_pmf_flat[g.leaf_pmf_off[k]:g.leaf_pmf_off[k + 1]]
            assert_same_arrays(table, rc.leaf_table(node))
            assert int(g.leaf_card[k]) == node.support_size()
            assert int(g.leaf_var[k]) == node.scope_var_c()
        else:
            assert [g.node_objs[c] for c in kids] == node.children()
            if node.node_kind == 0:
                w = g.sum_w_flat[g.child_off[k]:g.child_off[k + 1]]
                assert_same_arrays(w, np.array(node.parameters_list(), dtype=np.float64))
                with np.errstate(all="ignore"):
                    logs = np.where(w > 0, np.log(np.where(w > 0, w, 1.0)), -np.inf)
                assert_same_arrays(g.sum_logw_flat[g.child_off[k]:g.child_off[k + 1]], logs)


# ---------------------------------------------------------------------------
# Expectation queries

PAIR_QUERIES = [E.exp_query, E.log_exp_query, E.exp_query_and_grad, E.log_exp_query_and_grad]


def check_expectation_error(exc):
    assert isinstance(exc, ValueError), exc
    assert str(exc).startswith("expectation incompatible: ") or "share the id" in str(exc) \
        or "need gradient arrays of different lengths" in str(exc), exc


@FUZZ
@given(S.circuit_pairs())
def test_expectation_paths_agree(pair):
    a, b, compatible = pair
    ca, cb = compile_or_none(a), compile_or_none(b)
    for query in PAIR_QUERIES:
        obj = outcome(query, a.operand, b.operand)
        if obj[0] == "raised":
            check_expectation_error(obj[1])
        if ca is None or cb is None:
            continue
        flat = outcome(query, ca, cb)
        assert flat[0] == obj[0], (query.__name__, obj, flat)
        if flat[0] == "raised":
            check_expectation_error(flat[1])
            continue
        if isinstance(obj[1], tuple):
            (v_obj, *g_obj), (v_flat, *g_flat) = obj[1], flat[1]
            assert same_float(v_obj, v_flat)
            for bundle_obj, bundle_flat, g in zip(g_obj, g_flat, (ca, cb)):
                assert same_float(bundle_obj.value, v_obj) and same_float(bundle_flat.value, v_obj)
                for d_obj, d_flat in ((bundle_obj.sum_grads, bundle_flat.sum_grads),
                                      (bundle_obj.cat_grads, bundle_flat.cat_grads)):
                    assert set(d_obj) <= set(d_flat)
                    for key, arr in d_flat.items():
                        assert_same_arrays(arr, d_obj.get(key, np.zeros_like(arr)))
        else:
            assert same_float(obj[1], flat[1]), (query.__name__, obj[1], flat[1])


@FUZZ
@given(S.circuit_pairs())
def test_expectation_of_proper_distributions(pair):
    a, b, compatible = pair
    if not (compatible and a.valid and b.valid):
        return
    value = E.exp_query(a.circuit, b.circuit)
    brute = rc.brute_expectation(a.root, b.root, a.n_vars, a.cards)
    assert 0.0 <= value <= 1.0 + 1e-12
    assert value == pytest.approx(brute, rel=1e-9, abs=1e-15)
    log_value, g1, g2 = E.log_exp_query_and_grad(a.circuit, b.circuit)
    if value > 0:
        assert log_value == pytest.approx(math.log(value), rel=1e-9, abs=1e-12)
        for bundle in (g1, g2):
            for arr in [*bundle.sum_grads.values(), *bundle.cat_grads.values()]:
                assert np.isfinite(arr).all()
    else:
        assert log_value == -math.inf
    _, g1, g2 = E.exp_query_and_grad(a.circuit, b.circuit)
    for bundle in (g1, g2):
        for arr in [*bundle.sum_grads.values(), *bundle.cat_grads.values()]:
            assert np.isfinite(arr).all()


# ---------------------------------------------------------------------------
# Expected squared distance


def metric_object(kwargs):
    if "metric" in kwargs:
        return kwargs["metric"]
    return PNormMetric(kwargs.get("metric_p", 1.0), kwargs.get("scale_factor", 1.0))


@FUZZ
@given(S.circuits(), S.metric_arguments())
def test_expected_squared_distance(drawn, metric_case):
    kwargs, error = metric_case
    if "metric" in kwargs and not any(node.node_kind == 2
                                      for node in rc.nodes_bottom_up(drawn.root)):
        error = None  # the metric object is asked for nothing
    compiled = compile_or_none(drawn)
    for query in (zand.expected_squared_distance, zand.expected_squared_distance_and_grad):
        results = [outcome(query, form, **kwargs)
                   for form in (drawn.operand, compiled) if form is not None]
        for kind, result in results:
            if error is not None:
                assert kind == "raised" and isinstance(result, error), result
            elif kind == "raised":
                # Only repeated ids whose gradient arrays disagree in length.
                assert drawn.circuit is None and isinstance(result, ValueError), result
        if error is not None or results[0][0] == "raised":
            continue
        values = [r[1][0] if isinstance(r[1], tuple) else r[1] for r in results]
        assert all(same_float(v, values[0]) for v in values)
        metric = metric_object(kwargs)
        if query is zand.expected_squared_distance:
            assert same_float(values[0], literal_forward(drawn.root, metric)[1])
            continue
        bundles = [r[1][1] for r in results]
        if drawn.circuit is not None:
            _, sums, cats = literal_grad(drawn.root, metric)
            for mine, literal in ((bundles[0].sum_grads, sums), (bundles[0].cat_grads, cats)):
                assert list(mine) == list(literal)
                for key, arr in mine.items():
                    assert_same_arrays(arr, np.array(literal[key], dtype=np.float64))
        if len(bundles) == 2:
            obj, flat = bundles
            for d_obj, d_flat in ((obj.sum_grads, flat.sum_grads), (obj.cat_grads, flat.cat_grads)):
                assert set(d_obj) <= set(d_flat)
                for key, arr in d_flat.items():
                    expected = d_obj.get(key, np.zeros_like(arr))
                    assert arr.shape == expected.shape
                    if np.isfinite(arr).all() and np.isfinite(expected).all():
                        np.testing.assert_allclose(arr, expected, rtol=1e-9,
                                                   atol=1e-9 * (1 + np.abs(expected).max(initial=0)))


@FUZZ
@given(S.circuits(wild=False), st.sampled_from([0.5, 1.0, 2.0]), st.sampled_from([0.25, 1.0, 2.0]))
def test_expected_squared_distance_of_proper_distributions(drawn, metric_p, scale):
    if not drawn.valid:
        return
    value = zand.expected_squared_distance(drawn.circuit, metric_p, scale)
    assert math.isfinite(value) and value >= 0.0
    _, grads = zand.expected_squared_distance_and_grad(drawn.circuit.compile(), metric_p, scale)
    for arr in [*grads.sum_grads.values(), *grads.cat_grads.values()]:
        assert np.isfinite(arr).all()


# ---------------------------------------------------------------------------
# Northwest corner and ground metrics


@FUZZ
@given(S.tables(), S.tables(), st.data())
def test_northwest_plans_are_walks_of_the_two_tables(p, q, data):
    rows, cols, vals, modes = NW.nw_plan(p, q)
    steps = len(rows)
    assert len(cols) == len(vals) == len(modes) == steps
    assert steps <= max(len(p) + len(q) - 1, 0)
    if steps:
        assert rows.min() >= 0 and rows.max() < len(p) and cols.min() >= 0 and cols.max() < len(q)
        assert (np.diff(rows) >= 0).all() and (np.diff(cols) >= 0).all()
        assert set(modes.tolist()) <= {0, 1, 2}
    G = data.draw(st.lists(S.wild_floats(), min_size=steps, max_size=steps))
    dp, dq = NW.nw_backward_marginals(rows, cols, modes, G, len(p), len(q))
    assert dp.shape == (len(p),) and dq.shape == (len(q),)
    exported = NW._call_exported(p, q, G)
    for mine, theirs in zip(exported, (rows, cols, vals, modes, dp, dq)):
        np.testing.assert_array_equal(mine, theirs)
    Dp = np.abs(np.subtract.outer(np.arange(len(p)), np.arange(len(p)))).astype(float)
    Dq = np.abs(np.subtract.outer(np.arange(len(q)), np.arange(len(q)))).astype(float)
    value, *plan = NW.nw_run(p, q, Dp, Dq)
    assert isinstance(value, float)
    for mine, theirs in zip(plan, (rows, cols, vals, modes)):
        np.testing.assert_array_equal(mine, theirs)


@FUZZ
@given(S.wild_floats(), S.wild_floats(), st.integers(0, 6), st.integers(0, 6))
def test_pnorm_matrices(metric_p, scale, n, m):
    if not (metric_p > 0.0 and scale >= 0.0):
        with pytest.raises(ValueError):
            PNormMetric(metric_p, scale)
        return
    metric = PNormMetric(metric_p, scale)
    gaps = np.abs(np.subtract.outer(np.arange(n), np.arange(m))).astype(np.float64)
    with np.errstate(all="ignore"):
        expected = (scale * gaps) ** metric_p
    np.testing.assert_allclose(metric.cross(0, 1, n, m), expected, rtol=1e-15, atol=0)
    np.testing.assert_array_equal(metric.pairwise(0, n), metric.cross(0, 0, n, n))


# ---------------------------------------------------------------------------
# Every pairwise query: the two paths agree, the errors are the documented ones


def check_query_error(exc):
    """The exceptions a pairwise query may raise on these inputs."""
    assert isinstance(exc, (ValueError, S.MetricFailure)), repr(exc)


def assert_same_bundle(obj, flat):
    assert same_float(obj.value, flat.value)
    for d_obj, d_flat in ((obj.sum_grads, flat.sum_grads), (obj.cat_grads, flat.cat_grads)):
        assert set(d_obj) <= set(d_flat)
        for key, arr in d_flat.items():
            assert_same_arrays(arr, d_obj.get(key, np.zeros_like(arr)))


@pytest.mark.parametrize("query", S.PAIRWISE_QUERIES, ids=lambda q: q.name)
@EACH
@given(S.circuit_pairs(), S.metric_arguments())
def test_pairwise_queries_on_random_circuits(query, pair, metric_case):
    a, b, _ = pair
    kwargs = S.metric_kwargs(query, metric_case[0])
    obj = outcome(query, a.operand, b.operand, **kwargs)
    if obj[0] == "raised":
        check_query_error(obj[1])
    if not query.compiled or a.circuit is None or b.circuit is None:
        return
    flat = outcome(query, CompiledCircuit(a.circuit), CompiledCircuit(b.circuit), **kwargs)
    assert flat[0] == obj[0], (obj, flat)
    if flat[0] == "raised":
        # With a failing metric an input may hold two faults, met in another order
        # (test_two_faults_raise_the_same_error_on_both_paths).
        if metric_case[1] is None:
            assert type(flat[1]) is type(obj[1]), (obj, flat)
        return
    if isinstance(obj[1], tuple):
        assert same_float(obj[1][0], flat[1][0])
        for bundle_obj, bundle_flat in zip(obj[1][1:], flat[1][1:]):
            assert_same_bundle(bundle_obj, bundle_flat)
    else:
        assert same_float(obj[1], flat[1])


@pytest.mark.parametrize("query", S.PAIRWISE_QUERIES, ids=lambda q: q.name)
@EACH
@given(S.circuit_pairs())
def test_pairwise_queries_of_proper_distributions_are_finite(query, pair):
    a, b, compatible = pair
    if not (a.valid and b.valid and (compatible or not query.structural)):
        return
    for operands in [(a.circuit, b.circuit)] + (
            [(a.circuit.compile(), b.circuit.compile())] if query.compiled else []):
        result = query(*operands)
        value = S.value_of(result)
        if isinstance(value, float):
            assert not math.isnan(value)
            if not query.name.startswith("log_exp"):
                assert math.isfinite(value) and value >= -1e-12
        for bundle in (result[1:] if isinstance(result, tuple) else ()):
            for arr in [*bundle.sum_grads.values(), *bundle.cat_grads.values()]:
                assert np.isfinite(arr).all() or query.name.startswith("log_exp")


@FUZZ
@given(S.circuits(wild=False))
def test_distance_of_a_circuit_to_itself_is_zero(drawn):
    if not drawn.valid:
        return
    for query in S.PAIRWISE_QUERIES:
        if query.name == "dru_distance":
            for c in [drawn.circuit] + ([drawn.circuit.compile()] if query.compiled else []):
                assert query(c, c) == pytest.approx(0.0, abs=1e-9)


# ---------------------------------------------------------------------------
# Solvers


def finite_and_modest(cost):
    return cost.size == 0 or (np.isfinite(cost).all() and np.abs(cost).max() < 1e12)


@st.composite
def transport_problems(draw):
    cost = draw(S.cost_matrices())
    n, m = cost.shape
    if draw(st.integers(0, 4)) == 0:  # wild marginals
        return cost, draw(st.lists(S.wild_floats(), min_size=n, max_size=n)), \
            draw(st.lists(S.wild_floats(), min_size=m, max_size=m))
    total = draw(st.sampled_from([1.0, 3.0, 1e-6]))
    supply = [total * x for x in draw(S.distributions(n))] if n else []
    demand = [total * x for x in draw(S.distributions(m))] if m else []
    return cost, supply, demand


@FUZZ
@given(transport_problems())
def test_transport_on_random_problems(problem):
    from scipy.optimize import linprog
    from tavro.solvers.transport import solve_transport

    cost, supply, demand = problem
    n, m = cost.shape
    try:
        plan, u, v = solve_transport(cost, supply, demand)
    except ValueError as exc:
        assert str(exc).startswith("transport: "), exc
        return
    assert plan.shape == (n, m) and u.shape == (n,) and v.shape == (m,)
    assert plan.dtype == u.dtype == v.dtype == np.float64
    assert u[0] == 0.0 or math.isnan(u[0])
    proper = finite_and_modest(cost) and all(x >= 0 for x in supply + demand) and \
        all(math.isfinite(x) for x in supply + demand)
    if not proper:
        return
    scale = max(supply + demand)
    assert (plan >= -1e-9 * scale).all()
    np.testing.assert_allclose(plan.sum(axis=1), supply, atol=1e-9 * scale)
    np.testing.assert_allclose(plan.sum(axis=0), demand, atol=1e-9 * scale)
    cost_scale = 1.0 + np.abs(cost).max()
    # Optimal: dual feasible, and the objective is the linear program's optimum.
    assert (cost - u[:, None] - v[None, :] >= -1e-6 * cost_scale).all()
    rows = np.kron(np.eye(n), np.ones(m))
    cols = np.kron(np.ones(n), np.eye(m))
    best = linprog(cost.ravel(), A_eq=np.vstack([rows, cols]), b_eq=supply + demand,
                   bounds=(0, None), method="highs")
    assert best.status == 0
    assert float((plan * cost).sum()) == pytest.approx(best.fun, rel=1e-7,
                                                        abs=1e-7 * cost_scale * scale)


@FUZZ
@given(S.cost_matrices())
def test_assignment_on_random_costs(cost):
    from scipy.optimize import linear_sum_assignment
    from tavro.solvers.assignment import solve_assignment

    n, m = cost.shape
    try:
        rows, cols = solve_assignment(cost)
    except ValueError as exc:
        assert str(exc).startswith("assignment: "), exc
        if finite_and_modest(cost):
            raise AssertionError("a finite cost matrix always has a complete matching")
        return
    assert rows.dtype == cols.dtype == np.int64
    assert len(rows) == len(cols) == min(n, m)
    assert len(set(rows.tolist())) == len(rows) and len(set(cols.tolist())) == len(cols)
    assert ((0 <= rows) & (rows < n)).all() and ((0 <= cols) & (cols < m)).all()
    if finite_and_modest(cost):
        r, c = linear_sum_assignment(cost)
        assert cost[rows, cols].sum() == pytest.approx(cost[r, c].sum(), rel=1e-9, abs=1e-9)


@pytest.mark.xfail(strict=True, reason="the compiled DRU path asks the metric for every leaf "
                   "pair while recording, before any transport problem is solved")
def test_two_faults_raise_the_same_error_on_both_paths():
    # A sum pair without children (an empty transportation problem) met before a
    # leaf pair whose metric fails: the object path raises the transport error.
    dru = pytest.importorskip("tavro.queries.dru")
    a, b = (Circuit(SumNode(base, [SumNode(base + 1, [], []),
                                   SumNode(base + 2, [CategoricalInputNode(base + 3, 0, [1.0])],
                                           [1.0])], [0.5, 0.5])) for base in (0, 10))
    metric = S.TableMetric(lambda *a: np.zeros((1, 1)), lambda *a: S.fail())
    errors = []
    for operands in ((a, b), (a.compile(), b.compile())):
        with pytest.raises(Exception) as caught:
            dru.dru_distance(*operands, metric=metric)
        errors.append(caught.value)
    assert [type(e) for e in errors] == [ValueError, ValueError], errors


COUPLING = [q for q in S.PAIRWISE_QUERIES if q.name == "morv_coupling_circuit"]


@pytest.mark.parametrize("query", COUPLING, ids=lambda q: q.name)
@EACH
@given(S.circuit_pairs())
def test_coupling_circuits_are_circuits_over_both_variable_sets(query, pair):
    a, b, _ = pair
    kind, result = outcome(query, a.operand, b.operand)
    if kind == "raised":
        check_query_error(result)
        return
    g = result.compile()  # ids are distinct, the arrays describe it
    assert g.n_nodes == len(result.nodes())
    shift = max(a.root.scope_as_list()) + 1 if a.root.scope_as_list() else 0
    both = set(a.root.scope_as_list()) | {v + shift for v in b.root.scope_as_list()}
    assert set(result.root.scope_as_list()) <= both
