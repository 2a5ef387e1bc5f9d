"""Every public function and method called with arguments of every wrong kind
(and right ones in the wrong places, too few or too many): each call answers or
raises a clear exception (TypeError, ValueError, IndexError, ...); nothing
crashes, and under the sanitizer build nothing reads out of bounds."""

import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import strategies as S
from tavro import grad, metrics, nodes
from tavro._graph import CompiledCircuit, match_prod_children_flat
from tavro.circuit import Circuit
from tavro.queries import _engine, dru, expectation, morv, zand
from tavro.solvers import assignment, northwest, transport

ARGS = settings(max_examples=80, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow])


def leaf(i=0, var=0, table=(0.25, 0.75)):
    return nodes.CategoricalInputNode(i, var, list(table))


def small_circuit():
    return Circuit(nodes.SumNode(10, [nodes.ProductNode(11, [leaf(12, 0), leaf(13, 1)])], [1.0]))


def product():
    return nodes.ProductNode(20, [leaf(21, 0), leaf(22, 1)])


def compiled():
    return small_circuit().compile()


def valid(*makers):
    """A slot whose right values are made afresh by these functions."""
    return st.sampled_from(makers).map(lambda make: make())


def value(*values):
    return st.sampled_from(values)


ID = value(0, 7, 2**32 - 1)
VAR = value(0, 1, 5)
TABLE = valid(lambda: [0.5, 0.5], lambda: [1.0], lambda: [0.2, 0.3, 0.5])
NODE = valid(leaf, lambda: small_circuit().root, product)
CIRCUIT = valid(small_circuit, lambda: small_circuit().root, leaf)
COMPILED = valid(compiled)
SIZE = value(0, 1, 2, 3)
FLOAT = value(0.0, 0.5, 1.0, 2.0)
METRIC = valid(lambda: None, lambda: metrics.PNormMetric(2.0, 0.5))
METRIC_OBJECT = valid(metrics.PNormMetric, lambda: metrics.PNormMetric(0.5, 3.0))
SIDE = value(0, 1)


def fresh_sum():
    return nodes.SumNode(1, [leaf(2), leaf(3)], [0.5, 0.5])


def node_method(name, make=fresh_sum):
    return lambda *args: getattr(make(), name)(*args)


def set_attr(make, name):
    return lambda v: setattr(make(), name, v)


# name, callable, slots (a strategy of right values for each argument)
CALLS = [
    ("SumNode", nodes.SumNode, [ID, valid(lambda: [leaf()], lambda: [leaf(), leaf(1)], list),
                                valid(lambda: [1.0], lambda: [0.5, 0.5], list)]),
    ("ProductNode", nodes.ProductNode, [ID, valid(lambda: [leaf()], list)]),
    ("CategoricalInputNode", nodes.CategoricalInputNode, [ID, VAR, TABLE]),
    ("BernoulliInputNode", nodes.BernoulliInputNode, [ID, VAR, FLOAT]),
    ("IndicatorInputNode", nodes.IndicatorInputNode, [ID, VAR, value(0, 1), value(2, 3)]),
    ("LiteralInputNode", nodes.LiteralInputNode, [ID, VAR, value(True, False)]),
    ("DiscreteLogisticInputNode", nodes.DiscreteLogisticInputNode,
     [ID, VAR, value(1, 4), FLOAT, value(0.5, 2.0)]),
    ("Evidence", nodes.Evidence, [valid(lambda: [0, -1, 1], list)]),
    ("RandomState", nodes.RandomState, [value(None, 0, 12345)]),
    ("child_at", node_method("child_at"), [SIZE]),
    ("parameter_at", node_method("parameter_at"), [SIZE]),
    ("set_parameters_list", node_method("set_parameters_list"), [TABLE]),
    ("pmf_at", node_method("pmf_at", leaf), [SIZE]),
    ("prob_c", node_method("prob_c", leaf), [value(0, 1, 5, -1)]),
    ("sample_into_c", node_method("sample_into_c", leaf), [valid(lambda: nodes.RandomState(3))]),
    ("set_scope_from_iterable", node_method("set_scope_from_iterable"),
     [valid(lambda: [0, 1], lambda: {2}, list)]),
    ("scope setter", set_attr(fresh_sum, "scope"), [valid(lambda: [0, 1], set)]),
    ("propagate_scope", node_method("propagate_scope"), []),
    ("node accessors", lambda: [(n.scope_as_list(), n.children(), n.num_children(), n.scope)
                                for n in (fresh_sum(), product())], []),
    ("leaf accessors", lambda: [leaf().support_size(), leaf().cardinality(),
                                leaf().scope_var_c(), leaf().var], []),
    ("Circuit", Circuit, [NODE]),
    ("Circuit.compile", lambda c: Circuit(c).compile(), [NODE]),
    ("Circuit.nodes", lambda c: Circuit(c).nodes(), [NODE]),
    ("CompiledCircuit", CompiledCircuit, [CIRCUIT]),
    ("CompiledCircuit arrays",
     lambda c: [getattr(CompiledCircuit, name).__get__(c) for name in ("kinds", "child_off", "children_flat", "sum_w_flat",
                                              "sum_logw_flat", "leaf_var", "leaf_card",
                                              "leaf_pmf_off", "leaf_pmf_flat", "leaf_logpmf_flat",
                                              "node_ids", "node_objs", "n_nodes", "root_index")],
     [COMPILED]),
    ("match_prod_children_flat", match_prod_children_flat,
     [COMPILED, SIZE, COMPILED, SIZE, value("expectation", "DRU")]),
    ("GradBundle", grad.GradBundle, []),
    ("GradBundle.value", set_attr(grad.GradBundle, "value"), [FLOAT]),
    ("GradBundle.sum_grads", set_attr(grad.GradBundle, "sum_grads"), [valid(dict)]),
    ("grad_arr", grad.grad_arr, [valid(dict, lambda: {1: [0.0]}), value(1, "a"), SIZE]),
    ("PNormMetric", metrics.PNormMetric, [FLOAT, FLOAT]),
    ("pairwise", metrics.PNormMetric.pairwise, [METRIC_OBJECT, VAR, SIZE]),
    ("cross", metrics.PNormMetric.cross, [METRIC_OBJECT, VAR, VAR, SIZE, SIZE]),
    ("_call_pairwise", metrics._call_pairwise, [METRIC, VAR, SIZE]),
    ("_call_cross", metrics._call_cross, [METRIC, VAR, VAR, SIZE, SIZE]),
    ("GroundMetric.pairwise", lambda *a: metrics.GroundMetric().pairwise(*a), [VAR, SIZE]),
    ("CoupleContext.memo", lambda P, Q, v: (_engine.CoupleContext().memo_put(P, Q, v),
                                             _engine.CoupleContext().memo_get(P, Q)),
     [NODE, NODE, FLOAT]),
    ("CoupleContext.lookup_pair_tape_idx",
     lambda P, Q: _engine.CoupleContext().lookup_pair_tape_idx(P, Q), [NODE, NODE]),
    ("CoupleContext.sum_grad_arr", lambda *a: _engine.CoupleContext().sum_grad_arr(*a),
     [SIDE, NODE, SIZE]),
    ("CoupleContext.cat_grad_arr", lambda *a: _engine.CoupleContext().cat_grad_arr(*a),
     [SIDE, NODE, SIZE]),
    ("CoupleContext.recording", set_attr(_engine.CoupleContext, "recording"), [SIDE]),
    ("match_prod_children", _engine.match_prod_children,
     [valid(product), valid(product), value("expectation", "DRU")]),
    ("nw_plan", northwest.nw_plan, [TABLE, TABLE]),
    ("nw_backward_marginals", northwest.nw_backward_marginals,
     [valid(lambda: [0, 1], list), valid(lambda: [0, 0], list), valid(lambda: [0, 2], list),
      valid(lambda: [1.0, 2.0], list), SIZE, SIZE]),
    ("nw_run", northwest.nw_run, [TABLE, TABLE, valid(lambda: [[0.0, 1.0], [1.0, 0.0]]),
                                  valid(lambda: [[0.0]])]),
    ("_call_exported", northwest._call_exported, [TABLE, TABLE, valid(lambda: [1.0, 1.0])]),
    ("_safe_log", expectation._safe_log, [FLOAT]),
    ("_finite_logsumexp", expectation._finite_logsumexp, [TABLE]),
    ("ExpectationContext.couple_value",
     lambda *a: expectation.ExpectationContext().couple_value(*a), [NODE, NODE, SIDE, SIDE]),
    ("LogExpectationContext._leaf", lambda *a: expectation.LogExpectationContext()._leaf(*a),
     [valid(leaf), valid(leaf), SIDE, SIDE]),
    ("_FlatExpectationContext.solve_with_grad",
     lambda *a: expectation._FlatExpectationContext().solve_with_grad(*a), [COMPILED, COMPILED]),
    ("_ZANDContext.solve", lambda m, root: _zand_context(m).solve(root), [METRIC, NODE]),
    ("_ZANDContext.solve_with_grad", lambda m, root: _zand_context(m).solve_with_grad(root),
     [METRIC, NODE]),
]

QUERIES = [
    ("exp_query", expectation.exp_query, [CIRCUIT, CIRCUIT]),
    ("exp_query compiled", expectation.exp_query, [COMPILED, COMPILED]),
    ("log_exp_query", expectation.log_exp_query, [CIRCUIT, CIRCUIT]),
    ("exp_query_and_grad", expectation.exp_query_and_grad, [CIRCUIT, COMPILED]),
    ("log_exp_query_and_grad", expectation.log_exp_query_and_grad, [COMPILED, COMPILED]),
    ("expected_squared_distance", zand.expected_squared_distance,
     [CIRCUIT, FLOAT, FLOAT, METRIC]),
    ("expected_squared_distance compiled", zand.expected_squared_distance,
     [COMPILED, FLOAT, FLOAT, METRIC]),
    ("expected_squared_distance_and_grad", zand.expected_squared_distance_and_grad,
     [valid(small_circuit, compiled), FLOAT, FLOAT, METRIC]),
]


COST = valid(lambda: [[0.0, 1.0], [1.0, 0.0]], lambda: [[3.0, 1.0, 2.0]], lambda: [[1.0]] * 3,
             lambda: [[]])
MARGINAL = valid(lambda: [0.5, 0.5], lambda: [1.0], lambda: [1.0, 2.0, 3.0], list)
QUERIES += [
    ("solve_transport", transport.solve_transport, [COST, MARGINAL, MARGINAL]),
    ("solve_assignment", assignment.solve_assignment, [COST]),
]
for q in S.QUERIES:
    if q.name.startswith(("dru", "morv")):
        extra = [FLOAT, FLOAT, METRIC] if q.metric_kws == ("metric",) else \
            [FLOAT, FLOAT, FLOAT, METRIC, METRIC]
        operands = [valid(small_circuit, lambda: small_circuit().root)] * 2
        QUERIES.append((q.name, q.fn, operands + extra))
        if q.compiled:
            QUERIES.append((q.name + " compiled", q.fn, [COMPILED, COMPILED] + extra))


def _zand_context(metric):
    ctx = zand._ZANDContext()
    ctx.metric = metrics.PNormMetric() if metric is None else metric
    return ctx


PAIR = ["circuit1", "circuit2"]
SINGLE_METRIC = ["metric_p", "scale_factor", "metric"]
KEYWORDS = {
    "exp_query": PAIR, "log_exp_query": PAIR, "exp_query_and_grad": PAIR,
    "log_exp_query_and_grad": PAIR,
    "expected_squared_distance": ["circuit"] + SINGLE_METRIC,
    "expected_squared_distance_and_grad": ["circuit"] + SINGLE_METRIC,
    "dru_distance": PAIR + SINGLE_METRIC, "dru_distance_and_grad": PAIR + SINGLE_METRIC,
    "solve_transport": ["cost2d", "supply", "demand"], "solve_assignment": ["cost2d"],
}
for _name in ("morv_crossterm", "morv_crossterm_and_grad", "morv_coupling_circuit"):
    KEYWORDS[_name] = PAIR + ["metric_p", "scale_factor_1", "scale_factor_2", "metric1", "metric2"]


@st.composite
def arguments(draw, slots):
    """Arguments for the slots, each one right or junk, sometimes one too few or
    one too many."""
    count = len(slots) + draw(st.sampled_from([0, 0, 0, 0, -1, 1]))
    args = []
    for k in range(max(count, 0)):
        slot = slots[k] if k < len(slots) else S.junk_values()
        args.append(draw(st.one_of(slot, S.junk_values()) if draw(st.booleans()) else slot))
    return args


def call(fn, args):
    with warnings.catch_warnings():
        # An uninitialised CompiledCircuit makes nanobind warn before it refuses it.
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            fn(*args)
        except S.ACCEPTED_ERRORS:
            pass


@pytest.mark.parametrize("name, fn, slots", CALLS + QUERIES, ids=[c[0] for c in CALLS + QUERIES])
@ARGS
@given(data=st.data())
def test_wrong_arguments_are_refused_cleanly(name, fn, slots, data):
    call(fn, data.draw(arguments(slots)))


@pytest.mark.parametrize("name, fn, slots", QUERIES, ids=[c[0] for c in QUERIES])
@ARGS
@given(data=st.data())
def test_queries_take_keywords_and_refuse_unknown_ones(name, fn, slots, data):
    args = data.draw(arguments(slots))
    names = KEYWORDS[name.removesuffix(" compiled")]
    split = data.draw(st.integers(0, len(args)))
    kwargs = dict(zip(names[split:], args[split:]))
    if data.draw(st.booleans()):
        kwargs[data.draw(st.sampled_from(["bogus", *names]))] = data.draw(S.junk_values())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            fn(*args[:split], **kwargs)
        except S.ACCEPTED_ERRORS:
            pass


class SkipsInit(CompiledCircuit):
    def __init__(self):
        pass


class MetricSkipsInit(metrics.PNormMetric):
    def __init__(self):
        pass


class GroundSkipsInit(metrics.GroundMetric):
    def __init__(self):
        pass

USES_OF_CIRCUIT = {
    "repr": repr,
    "n_nodes": lambda g: g.n_nodes,
    "node_ids": lambda g: g.node_ids,
    "expectation": lambda g: expectation.exp_query(g, compiled()),
    "log_expectation_grad": lambda g: expectation.log_exp_query_and_grad(compiled(), g),
    "wasserstein": lambda g: dru.dru_distance(compiled(), g),
    "squared_distance": zand.expected_squared_distance,
    "cross_term": lambda g: morv.morv_crossterm(g, compiled()),
    "cross_term_grad": lambda g: morv.morv_crossterm_and_grad(compiled(), g),
    "matcher": lambda g: match_prod_children_flat(g, 0, compiled(), 1, "x"),
}
USES_OF_METRIC = {
    "repr": repr,
    "pairwise": lambda m: m.pairwise(0, 2),
    "cross": lambda m: m.cross(0, 1, 2, 2),
    "wasserstein": lambda m: dru.dru_distance(small_circuit(), small_circuit(), metric=m),
    "squared_distance_compiled": lambda m: zand.expected_squared_distance(compiled(), metric=m),
    "cross_term": lambda m: morv.morv_crossterm(small_circuit(), small_circuit(), metric2=m),
    "coupling_circuit": lambda m: morv.morv_coupling_circuit(small_circuit(), small_circuit(),
                                                             metric1=m),
}
# kind -> (make one, its type's name, the class whose __init__ it skipped, its uses)
HALF_MADE = {
    "circuit_new_only": (lambda: CompiledCircuit.__new__(CompiledCircuit), "CompiledCircuit",
                         "CompiledCircuit", USES_OF_CIRCUIT),
    "circuit_subclass": (SkipsInit, "SkipsInit", "CompiledCircuit", USES_OF_CIRCUIT),
    "metric_new_only": (lambda: metrics.PNormMetric.__new__(metrics.PNormMetric), "PNormMetric",
                        "PNormMetric", USES_OF_METRIC),
    "metric_subclass": (MetricSkipsInit, "MetricSkipsInit", "PNormMetric", USES_OF_METRIC),
    # GroundMetric keeps the default object repr, which reads no C++ state.
    "ground_subclass": (GroundSkipsInit, "GroundSkipsInit", "GroundMetric",
                        {k: v for k, v in USES_OF_METRIC.items() if k != "repr"}),
}


@pytest.mark.parametrize("kind, use", [(kind, use) for kind, (*_, uses) in HALF_MADE.items()
                                       for use in sorted(uses)])
def test_half_made_object_is_refused_alike_everywhere(kind, use):
    make, name, base, uses = HALF_MADE[kind]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nanobind's own warning on such instances is gone too
        with pytest.raises(TypeError) as err:
            uses[use](make())
    assert str(err.value) == f"{name} instance is not initialised: its __init__ must call {base}.__init__"


def test_metric_attributes_of_half_made_metric_are_refused():
    metric = MetricSkipsInit()
    for name in ("metric_p", "scale_factor"):
        with pytest.raises(TypeError, match="not initialised"):
            getattr(metric, name)
    with pytest.raises(TypeError, match="Cannot convert GroundMetric to PNormMetric"):
        metrics.PNormMetric.pairwise(metrics.GroundMetric(), 0, 2)
