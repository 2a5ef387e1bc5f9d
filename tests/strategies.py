"""Hypothesis strategies for the hardening tests: random circuits, pairs of
circuits, ground metrics, tables and cost matrices, and junk arguments.

Circuits are drawn in two steps, as in randcircuits: a *plan* fixes the
variables and where sums, products and leaves sit; a *realization* draws the
sum fan-outs (zero included: sums and products without children), the sharing
of sub-circuits, the node ids and every weight and table entry. Two
realizations of one plan are compatible for the pairwise queries. A "wild"
plan also puts products over overlapping scopes (the realization keeps only the
children that share no variable with an earlier one: a product refuses them)
and sums over children of different scopes; "wild" values include 0, -0, NaN,
infinities, negative, tiny and huge numbers.

Every drawn circuit comes as a `Drawn`: its root node, the `Circuit` (None
when the ids repeat, which `Circuit` refuses), the cardinalities, and `valid`
(normalised, decomposable, every value finite) for the checks that need a
proper distribution.
"""

import atexit
import gc
import importlib
import math
from dataclasses import dataclass, field

import numpy as np
from hypothesis import strategies as st

from tavro.circuit import Circuit
from tavro.metrics import GroundMetric, PNormMetric
from tavro.nodes import (BernoulliInputNode, CategoricalInputNode, DiscreteLogisticInputNode,
                         IndicatorInputNode, LiteralInputNode, ProductNode, SumNode)

N_VARS = 3
MAX_CARD = 3


# Hypothesis times garbage collection through a gc callback, which fails once
# its module is torn down at interpreter exit; the collections made then stop
# early, and nanobind reports the nodes still alive as leaked instances. The
# callback goes before that.
def _drop_hypothesis_gc_callbacks():
    gc.callbacks[:] = [cb for cb in gc.callbacks
                       if not getattr(cb, "__module__", "").startswith("hypothesis")]


atexit.register(_drop_hypothesis_gc_callbacks)

SPECIAL_FLOATS = [0.0, -0.0, math.nan, math.inf, -math.inf, -0.5, -1e300, 1e300, 1e308,
                  5e-324, 1e-300, 2.0, 7.5]


# ---------------------------------------------------------------------------
# Numbers and tables


def wild_floats():
    """Mostly ordinary probabilities, often a special value."""
    return st.one_of(st.floats(0.0, 1.0), st.sampled_from(SPECIAL_FLOATS),
                     st.floats(allow_nan=True, allow_infinity=True))


@st.composite
def distributions(draw, size):
    """`size` non-negative numbers summing to one, some exactly zero."""
    entry = st.integers(0, 4).flatmap(lambda k: st.just(0.0) if k == 0 else st.floats(0.01, 1.0))
    raw = draw(st.lists(entry, min_size=size, max_size=size))
    if not any(raw):
        raw[draw(st.integers(0, size - 1))] = 1.0
    total = math.fsum(raw)
    return [x / total for x in raw]


def value_vectors(size, wild):
    """A table or weight vector of `size` entries."""
    if wild:
        return st.lists(wild_floats(), min_size=size, max_size=size)
    return distributions(size) if size > 0 else st.just([])


# ---------------------------------------------------------------------------
# Plans: ("leaf", var) | ("sum", [plans]) | ("prod", [plans])
#
# A proper sum has one child plan (realized `fanout` times); a wild one may
# list several. A proper product splits its scope into disjoint parts.


@st.composite
def plans(draw, variables=tuple(range(N_VARS)), depth=3, wild=False):
    variables = list(variables)
    if len(variables) == 1 and (depth == 0 or draw(st.booleans())):
        return ("leaf", variables[0])
    if depth == 0:
        return ("prod", [("leaf", v) for v in variables])
    if wild:
        choice = draw(st.sampled_from(["sum", "prod", "leaf"]))
        if choice == "leaf":
            return ("leaf", draw(st.sampled_from(variables)))
        k = draw(st.integers(1, 3))
        kids = []
        for _ in range(k):
            sub = draw(st.lists(st.sampled_from(variables), min_size=1, max_size=len(variables),
                                unique=True))
            kids.append(draw(plans(tuple(sub), depth - 1, wild)))
        return (choice, kids)
    if len(variables) > 1 and draw(st.booleans()):
        order = draw(st.permutations(variables))
        cut = draw(st.integers(1, len(order) - 1))
        parts = [order[:cut], order[cut:]]
        return ("sum", [("prod", [draw(plans(tuple(p), depth - 1, wild)) for p in parts])])
    return ("sum", [draw(plans(tuple(variables), depth - 1, wild))])


# ---------------------------------------------------------------------------
# Realizations


@dataclass
class Drawn:
    root: object
    circuit: object  # a Circuit, or None when ids repeat
    cards: list
    valid: bool
    n_vars: int = N_VARS
    notes: list = field(default_factory=list)

    @property
    def operand(self):
        """The Circuit when there is one, else the root node."""
        return self.circuit if self.circuit is not None else self.root


@st.composite
def realize(draw, plan, cards, wild=False, max_fanout=3, first_id=0, repeat_ids=False):
    """Build the nodes of `plan`. Leaves get a random input-node class; sums a
    random fan-out (0 allowed when wild); sub-circuits are shared at random."""
    built = {}
    next_id = [first_id]
    valid = [not wild]

    def new_id():
        if repeat_ids:
            return draw(st.integers(first_id, first_id + 3))
        next_id[0] += 1
        return next_id[0] - 1

    def leaf(var):
        n = cards[var]
        kind = draw(st.sampled_from(["cat", "cat", "cat", "bern", "ind", "lit", "logistic"]))
        if kind == "bern" and n == 2:
            p = draw(wild_floats() if wild else st.floats(0.0, 1.0))
            return BernoulliInputNode(new_id(), var, p)
        if kind == "ind":
            return IndicatorInputNode(new_id(), var, draw(st.integers(0, n - 1)), n)
        if kind == "lit" and n == 2:
            return LiteralInputNode(new_id(), var, draw(st.booleans()))
        if kind == "logistic":
            loc = draw(st.floats(-2.0, 4.0))
            scale = draw(st.floats(0.1, 3.0))
            return DiscreteLogisticInputNode(new_id(), var, n, loc, scale)
        return CategoricalInputNode(new_id(), var, draw(value_vectors(n, wild)))

    def build(p):
        pool = built.setdefault(id(p), [])
        if pool and draw(st.integers(0, 3)) == 0:
            return draw(st.sampled_from(pool))
        if p[0] == "leaf":
            node = leaf(p[1])
        elif p[0] == "sum":
            if len(p[1]) == 1:
                lo = 0 if wild else 1
                k = draw(st.integers(lo, max_fanout))
                kids = [build(p[1][0]) for _ in range(k)]
            else:
                kids = [build(c) for c in p[1]]
            node = SumNode(new_id(), kids, draw(value_vectors(len(kids), wild)))
        else:
            kids = disjoint([build(c) for c in p[1]])
            if wild and draw(st.integers(0, 5)) == 0:
                kids = []  # a product without children
            node = ProductNode(new_id(), draw(st.permutations(kids)))
        pool.append(node)
        return node

    root = build(plan)
    try:
        circuit = Circuit(root)
    except ValueError:
        circuit = None
        valid[0] = False
    return Drawn(root, circuit, list(cards), valid[0])


def disjoint(kids):
    """The kids in order, without each one that shares a variable with an earlier one."""
    kept, taken = [], set()
    for kid in kids:
        if taken.isdisjoint(kid.scope):
            kept.append(kid)
            taken |= kid.scope
    return kept


def cards_for(n_vars=N_VARS, max_card=MAX_CARD):
    return st.lists(st.integers(1, max_card), min_size=n_vars, max_size=n_vars)


@st.composite
def circuits(draw, wild=None, repeat_ids=None):
    """One circuit; `wild` and `repeat_ids` are drawn when None."""
    wild = draw(st.booleans()) if wild is None else wild
    repeat_ids = (wild and draw(st.integers(0, 4)) == 0) if repeat_ids is None else repeat_ids
    cards = draw(cards_for())
    plan = draw(plans(wild=wild and draw(st.booleans())))
    return draw(realize(plan, cards, wild=wild, repeat_ids=repeat_ids))


@st.composite
def circuit_pairs(draw):
    """(a, b, compatible): two circuits for a pairwise query.

    compatible: two realizations of one proper plan (same cardinalities), with
    proper or wild values; `valid` on both when both are proper distributions.
    Otherwise two independent circuits, usually incompatible.
    """
    if draw(st.integers(0, 3)) == 0:
        return draw(circuits()), draw(circuits()), False
    wild = draw(st.booleans())
    cards = draw(cards_for())
    plan = draw(plans())
    a = draw(realize(plan, cards, wild=wild, first_id=0))
    # Ids near the top of their range (below 2**32) in the second circuit, at times.
    b = draw(realize(plan, cards, wild=wild, first_id=draw(st.sampled_from([1000, 2**32 - 10**5]))))
    return a, b, True


# ---------------------------------------------------------------------------
# Ground metrics


class TableMetric(GroundMetric):
    """A ground metric given by two functions, of (var, n) and of (var_a, var_b, n, m)."""

    def __init__(self, pairwise, cross):
        super().__init__()
        self._pairwise, self._cross = pairwise, cross

    def pairwise(self, var, n):
        return self._pairwise(var, n)

    def cross(self, var_a, var_b, n, m):
        return self._cross(var_a, var_b, n, m)


class MetricFailure(Exception):
    """Raised by the failing metrics below."""


def fail(*args):
    raise MetricFailure("metric failed")


@st.composite
def metric_arguments(draw):
    """Keyword arguments selecting a ground metric, and whether the metric is a
    proper one (finite, non-negative distances) and may fail.

    Returns (kwargs, expected_error): expected_error is the exception type the
    query must raise (the metric fails or answers with a wrong shape), or None.
    """
    choice = draw(st.sampled_from(["default", "pnorm", "pnorm_wild", "table", "wrong_shape",
                                   "raises"]))
    if choice == "default":
        return {}, None
    if choice == "pnorm":
        return {"metric_p": draw(st.sampled_from([0.5, 1.0, 2.0])),
                "scale_factor": draw(st.sampled_from([0.5, 1.0, 3.0]))}, None
    if choice == "pnorm_wild":
        metric_p, scale = draw(wild_floats()), draw(wild_floats())
        refused = not (metric_p > 0.0 and scale >= 0.0)  # PNormMetric refuses these
        return {"metric_p": metric_p, "scale_factor": scale}, ValueError if refused else None
    if choice == "table":
        seed = draw(st.integers(0, 2**16))
        special = draw(st.booleans())

        def matrix(rows, cols, salt):
            rng = np.random.default_rng([seed, salt, rows, cols])
            out = rng.random((rows, cols)) * 3.0
            if special and out.size:
                out.flat[rng.integers(out.size)] = rng.choice(SPECIAL_FLOATS)
            return out

        metric = TableMetric(lambda var, n: matrix(n, n, var),
                             lambda a, b, n, m: matrix(n, m, 1000 * a + b))
        return {"metric": metric}, None
    if choice == "wrong_shape":
        metric = TableMetric(lambda var, n: np.zeros((n + 1, n)),
                             lambda a, b, n, m: np.zeros((n, m + 1)))
        return {"metric": metric}, ValueError

    return {"metric": TableMetric(fail, fail)}, MetricFailure


# ---------------------------------------------------------------------------
# Cost matrices and tables for the solvers


def cost_matrices(max_rows=5, max_cols=5):
    """Cost matrices with ties, zeros, infinities, NaN, empty shapes and huge values."""
    entry = st.one_of(st.integers(-3, 3).map(float), st.floats(-10, 10), st.sampled_from(
        [0.0, math.inf, -math.inf, math.nan, 1e300, -1e300, 1e18, 5e-324]))
    return st.tuples(st.integers(0, max_rows), st.integers(0, max_cols)).flatmap(
        lambda shape: st.lists(entry, min_size=shape[0] * shape[1],
                               max_size=shape[0] * shape[1]).map(
            lambda flat: np.array(flat, dtype=np.float64).reshape(shape)))


def tables(max_size=5, wild=True):
    size = st.integers(0, max_size)
    return size.flatmap(lambda n: st.lists(wild_floats() if wild else st.floats(0, 1),
                                           min_size=n, max_size=n))


# ---------------------------------------------------------------------------
# Junk arguments


class JunkError(Exception):
    """Raised by the junk objects below when the library pokes at them."""


class BadIndex:
    def __index__(self):
        raise JunkError("__index__")

    def __float__(self):
        raise JunkError("__float__")


class BadSequence:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise JunkError("__getitem__")

    def __iter__(self):
        raise JunkError("__iter__")


class BadArray:
    def __array__(self, dtype=None, copy=None):
        raise JunkError("__array__")


class UninitialisedMetric(PNormMetric):
    """A metric subclass whose __init__ never reaches the base class's."""

    def __init__(self):
        pass


class LyingLength(list):
    def __len__(self):
        return 1000


def junk_values():
    """Arguments of every wrong kind (and some right ones in the wrong place)."""
    def leaf():
        return CategoricalInputNode(0, 0, [0.5, 0.5])

    def sum_node():
        return SumNode(1, [leaf()], [1.0])

    def compiled():
        return Circuit(sum_node()).compile()

    def blank_compiled():
        from tavro._graph import CompiledCircuit
        return CompiledCircuit.__new__(CompiledCircuit)


    makers = [
        lambda: None, lambda: True, lambda: 0, lambda: 1, lambda: 3, lambda: -1, lambda: 2**62,
        lambda: 2**64, lambda: -2**63, lambda: 1.5, lambda: math.nan, lambda: math.inf,
        lambda: "x", lambda: "", lambda: b"\x00", lambda: [], lambda: [0.5, 0.5],
        lambda: [[0.5], [0.5]], lambda: [None], lambda: ["a", "b"], lambda: (1, 2), lambda: {},
        lambda: {1: 2}, lambda: {0.1}, lambda: object(), lambda: object, lambda: print,
        lambda: np.array([]), lambda: np.zeros((2, 2)), lambda: np.zeros((0, 3)),
        lambda: np.array([1 + 2j]), lambda: np.array(["a"]), lambda: np.float32(0.5),
        lambda: np.int64(2), lambda: np.zeros(3)[::2], lambda: np.array(0.5),
        lambda: np.array([np.nan, np.inf]), lambda: iter([1.0, 2.0]), lambda: range(3),
        BadIndex, BadSequence, BadArray, lambda: LyingLength([0.5]), leaf, sum_node,
        lambda: ProductNode(2, []), lambda: Circuit(leaf()), compiled, blank_compiled,
        lambda: PNormMetric(1.0, 1.0), GroundMetric, UninitialisedMetric,
    ]
    return st.sampled_from(makers).map(lambda make: make())


ACCEPTED_ERRORS = (TypeError, ValueError, IndexError, OverflowError, KeyError,
                   NotImplementedError, ZeroDivisionError, JunkError)


# ---------------------------------------------------------------------------
# The queries under test. A query is listed once its module has landed and it
# answers a tiny pair of circuits (functions still raising NotImplementedError
# are left out until they are built), so that every hardening test grows with
# the package.


@dataclass(frozen=True)
class Query:
    name: str
    fn: object
    arity: int          # number of circuit operands
    compiled: bool      # also answers CompiledCircuit operands
    metric_kws: tuple   # keyword arguments that take a GroundMetric
    structural: bool    # refuses (ValueError) operands of different structure

    def __call__(self, *args, **kwargs):
        return self.fn(*args, **kwargs)


def _import(module):
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


def _answers(fn, *operands, refusals=(NotImplementedError,)):
    try:
        fn(*operands)
    except refusals:
        return False
    return True


def _queries():
    probe = [Circuit(SumNode(k, [CategoricalInputNode(k + 1, 0, [0.5, 0.5])], [1.0]))
             for k in (0, 10)]
    compiled = [c.compile() for c in probe]
    listed = [("tavro.queries.expectation", name, 2, (), True) for name in
              ("exp_query", "log_exp_query", "exp_query_and_grad", "log_exp_query_and_grad")]
    listed += [("tavro.queries.zand", name, 1, ("metric",), False) for name in
               ("expected_squared_distance", "expected_squared_distance_and_grad")]
    listed += [("tavro.queries.dru", name, 2, ("metric",), True) for name in
               ("dru_distance", "dru_distance_and_grad")]
    listed += [("tavro.queries.morv", name, 2, ("metric1", "metric2"), False) for name in
               ("morv_crossterm", "morv_crossterm_and_grad", "morv_coupling_circuit")]
    out = []
    for module_name, name, arity, metric_kws, structural in listed:
        module = _import(module_name)
        if module is None or not _answers(getattr(module, name), *probe[:arity]):
            continue
        fn = getattr(module, name)
        # A query for object graphs only refuses compiled circuits with TypeError.
        takes_compiled = _answers(fn, *compiled[:arity],
                                  refusals=(NotImplementedError, TypeError))
        out.append(Query(name, fn, arity, takes_compiled, metric_kws, structural))
    return out


QUERIES = _queries()
PAIRWISE_QUERIES = [q for q in QUERIES if q.arity == 2]
SINGLE_QUERIES = [q for q in QUERIES if q.arity == 1]


def metric_kwargs(query, kwargs):
    """The keyword arguments of `metric_arguments` (metric_p, scale_factor,
    metric) in the form `query` takes them: the cross-term has a scale factor
    and a metric per circuit, and gets the same for both."""
    if not query.metric_kws:
        return {}
    if query.metric_kws == ("metric",):
        return dict(kwargs)
    out = {}
    for key, value in kwargs.items():
        if key == "scale_factor":
            out["scale_factor_1"] = out["scale_factor_2"] = value
        elif key == "metric":
            out.update({kw: value for kw in query.metric_kws})
        else:
            out[key] = value
    return out


def describe_circuit(circuit):
    """A comparable description of a circuit: every node with its parameters."""
    out = []
    for node in circuit.nodes():
        if node.node_kind == 2:
            out.append(("leaf", node.id, node.scope_var_c(),
                        tuple(node.pmf_at(k) for k in range(node.support_size()))))
        else:
            out.append((node.node_kind, node.id, tuple(c.id for c in node.children()),
                        tuple(node.parameters_list()) if node.node_kind == 0 else ()))
    return out


def value_of(result):
    """The value of a query result: a float, the first element of a tuple, or
    the description of a circuit."""
    if isinstance(result, tuple):
        return result[0]
    if isinstance(result, Circuit):
        return describe_circuit(result)
    return result
