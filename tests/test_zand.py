"""Expected squared distance (tavro.queries.zand) on object graphs and compiled circuits."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from reference.zand_ref import induced_tree_value, literal_forward, literal_grad
from tavro._graph import CompiledCircuit
from tavro.circuit import Circuit
from tavro.grad import GradBundle
from tavro.metrics import GroundMetric, PNormMetric
from tavro.nodes import CategoricalInputNode, ProductNode, SumNode
from tavro.queries import zand
from tavro.queries.zand import expected_squared_distance as esd
from tavro.queries.zand import expected_squared_distance_and_grad as esd_grad

# ---------------------------------------------------------------------------
# Circuits from plain descriptions, so that a parameter can be perturbed and
# the circuit rebuilt. An entry is ("leaf", var, table), ("sum", kids, weights)
# or ("prod", kids); kids index earlier entries; the last entry is the root.


def build(desc, ids=None):
    ids = ids or list(range(1, len(desc) + 1))
    nodes = []
    for k, entry in enumerate(desc):
        if entry[0] == "leaf":
            nodes.append(CategoricalInputNode(ids[k], entry[1], list(entry[2])))
        elif entry[0] == "sum":
            nodes.append(SumNode(ids[k], [nodes[c] for c in entry[1]], list(entry[2])))
        else:
            nodes.append(ProductNode(ids[k], [nodes[c] for c in entry[1]]))
    return Circuit(nodes[-1])


def random_description(seed, n_vars=3, max_card=3, root_mass=1.0, normalised=True):
    """A smooth, decomposable circuit whose sub-circuits are shared at random.

    With `normalised`, every sum's weights and every table sum to 1, except the
    root sum's weights, which sum to `root_mass`.
    """
    rng = np.random.default_rng(seed)
    cards = rng.integers(2, max_card + 1, n_vars)
    desc, by_scope = [], {}

    def positive(n, mass=1.0):
        x = rng.random(n) + 0.05
        return (x / x.sum() * mass) if normalised else x * rng.uniform(0.5, 2.0)

    def make(scope, depth):
        shared = by_scope.get(scope, [])
        if shared and rng.random() < 0.4:
            return shared[rng.integers(len(shared))]
        if len(scope) == 1 and (depth >= 2 or rng.random() < 0.4):
            desc.append(("leaf", scope[0], positive(cards[scope[0]])))
        elif len(scope) == 1 or depth % 2 == 0:
            kids = [make(scope, depth + 1) for _ in range(rng.integers(2, 4))]
            desc.append(("sum", kids, positive(len(kids), root_mass if depth == 0 else 1.0)))
        else:
            perm = rng.permutation(scope)
            cut = rng.integers(1, len(scope))
            parts = [tuple(sorted(int(v) for v in part)) for part in (perm[:cut], perm[cut:])]
            desc.append(("prod", [make(part, depth + 1) for part in parts]))
        by_scope.setdefault(scope, []).append(len(desc) - 1)
        return len(desc) - 1

    make(tuple(range(n_vars)), 0)
    return desc


# ---------------------------------------------------------------------------
# Metrics


def pnorm_matrix(n, p, scale):
    a = np.arange(n)
    return (scale * np.abs(a[:, None] - a[None, :])) ** p


class TableMetric(GroundMetric):
    """A ground metric given by one matrix per variable; counts its calls."""

    def __init__(self, matrices):
        super().__init__()
        self.matrices = matrices
        self.calls = []

    def pairwise(self, var, n):
        self.calls.append((var, n))
        return self.matrices[var][:n, :n]

    def cross(self, var_a, var_b, n, m):
        raise NotImplementedError


def random_symmetric_metric(seed, n_vars=4, size=4):
    rng = np.random.default_rng(seed)
    mats = []
    for _ in range(n_vars):
        x = rng.random((size, size)) * 2.0
        mats.append(x + x.T)
    return TableMetric(mats)


def metric_cases():
    """(query keyword arguments, dist(var, n) for the oracle)."""
    custom = random_symmetric_metric(7)
    return [
        pytest.param({}, lambda var, n: pnorm_matrix(n, 1.0, 1.0), id="default"),
        pytest.param({"metric_p": 2.0, "scale_factor": 0.5},
                     lambda var, n: pnorm_matrix(n, 2.0, 0.5), id="pnorm"),
        pytest.param({"metric": custom}, lambda var, n: custom.matrices[var][:n, :n], id="custom"),
    ]


def forms(circuit):
    """The operand forms of one circuit: Circuit, root node, CompiledCircuit."""
    return {"circuit": circuit, "root": circuit.root, "compiled": circuit.compile()}


def assert_close(actual, expected, rel=1e-12):
    assert actual == pytest.approx(expected, rel=rel, abs=1e-300)


# ---------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("kwargs,dist", metric_cases())
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("root_mass", [1.0, 1.7])
def test_value_equals_induced_tree_expectation(kwargs, dist, seed, root_mass):
    circuit = build(random_description(seed, n_vars=3 + seed % 2, root_mass=root_mass))
    expected = induced_tree_value(circuit.root, dist)
    for operand in forms(circuit).values():
        assert_close(esd(operand, **kwargs), expected)


@pytest.mark.parametrize("seed", range(4))
def test_unnormalised_parameters_follow_the_recursion(seed):
    # Weights and tables as stored, never normalised: below a product the value
    # is the recursion's, which the literal transcription computes.
    circuit = build(random_description(100 + seed, n_vars=4, normalised=False))
    metric = random_symmetric_metric(seed)
    _, expected, *_ = literal_forward(circuit.root, metric)
    for operand in forms(circuit).values():
        assert_close(esd(operand, metric=metric), expected, rel=1e-14)


def test_hand_computed_cases():
    d = pnorm_matrix(3, 1.0, 1.0)
    p = np.array([0.2, 0.3, 0.5])
    leaf = CategoricalInputNode(1, 0, list(p))
    nu_leaf = p @ (d**2) @ p
    mu_leaf = p @ d @ p
    value, grads = esd_grad(leaf)
    assert_close(value, nu_leaf)
    np.testing.assert_allclose(grads.cat_grads[1], 2 * (d**2) @ p, rtol=1e-14)

    # A sum whose weights sum to 2 doubles mu and nu.
    doubled = SumNode(2, [leaf], [2.0])
    assert_close(esd(doubled), 2 * nu_leaf)

    # Product over two variables: nu1 + nu2 + 2 mu1 mu2.
    q = np.array([0.6, 0.4])
    other = CategoricalInputNode(3, 1, list(q))
    mu2, nu2 = q @ d[:2, :2] @ q, q @ (d[:2, :2] ** 2) @ q
    product = ProductNode(4, [leaf, other])
    for operand in (product, CompiledCircuit(product)):
        value, grads = esd_grad(operand)
        assert_close(value, nu_leaf + nu2 + 2 * mu_leaf * mu2)
        # Each leaf: bar_nu = 1, bar_mu = 2 * (the other leaf's mu).
        expected = 2 * (d**2) @ p + 2 * (2 * mu2) * (d @ p)
        np.testing.assert_allclose(grads.cat_grads[1], expected, rtol=1e-13)
        assert 4 not in grads.sum_grads and 4 not in grads.cat_grads


# ---------------------------------------------------------------------------
# Gradients


def perturbed(desc, k, j, h):
    entry = list(desc[k])
    params = np.array(entry[2], dtype=float)
    params[j] += h
    entry[2] = params
    return desc[:k] + [tuple(entry)] + desc[k + 1 :]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("normalised", [True, False])
def test_gradients_equal_finite_differences(seed, normalised):
    desc = random_description(200 + seed, n_vars=3, normalised=normalised)
    metric = random_symmetric_metric(seed)
    circuit = build(desc)
    ids = list(range(1, len(desc) + 1))
    _, flat = esd_grad(circuit.compile(), metric=metric)
    _, obj = esd_grad(circuit, metric=metric)
    h = 1e-6
    for k, entry in enumerate(desc):
        if entry[0] == "prod":
            continue
        grads = flat.sum_grads if entry[0] == "sum" else flat.cat_grads
        for j in range(len(entry[2])):
            up = esd(build(perturbed(desc, k, j, h)), metric=metric)
            down = esd(build(perturbed(desc, k, j, -h)), metric=metric)
            fd = (up - down) / (2 * h)
            assert grads[ids[k]][j] == pytest.approx(fd, rel=1e-6, abs=1e-7)


@pytest.mark.parametrize("seed", range(6))
def test_object_graph_and_compiled_gradients_agree(seed):
    desc = random_description(300 + seed, n_vars=4, normalised=seed % 2 == 0)
    # Shuffled ids: the dictionaries are keyed by node id, not position.
    ids = list(np.random.default_rng(seed).permutation(1000)[: len(desc)] + 5)
    circuit = build(desc, ids)
    metric = random_symmetric_metric(seed)
    v_obj, g_obj = esd_grad(circuit, metric=metric)
    v_flat, g_flat = esd_grad(circuit.compile(), metric=metric)
    v_ref, ref_sum, ref_cat = literal_grad(circuit.root, metric)
    assert v_obj == v_flat
    assert_close(v_obj, v_ref, rel=1e-14)
    for got, ref, flat in ((g_obj.sum_grads, ref_sum, g_flat.sum_grads),
                           (g_obj.cat_grads, ref_cat, g_flat.cat_grads)):
        # The object path enters exactly the processed nodes, in reverse-sweep order.
        assert list(got) == list(ref)
        for nid, arr in got.items():
            assert arr.dtype == np.float64
            np.testing.assert_allclose(arr, ref[nid], rtol=1e-13, atol=1e-300)
            np.testing.assert_allclose(flat[nid], arr, rtol=1e-12, atol=1e-300)


def test_fast_path_enters_every_sum_and_leaf_in_flat_order():
    # The second child is reached only through a weight of 0.0.
    a = CategoricalInputNode(1, 0, [0.5, 0.5])
    b = CategoricalInputNode(2, 0, [0.1, 0.9])
    inner = SumNode(3, [b], [1.0])
    root = SumNode(4, [a, inner], [1.0, 0.0])
    compiled = CompiledCircuit(root)
    _, flat = esd_grad(compiled)
    _, obj = esd_grad(root)
    order = [int(i) for i in compiled.node_ids]
    kinds = list(compiled.kinds)
    assert list(flat.sum_grads) == [i for i, k in zip(order, kinds) if k == 0]
    assert list(flat.cat_grads) == [i for i, k in zip(order, kinds) if k == 2]
    assert list(obj.sum_grads) == [4] and list(obj.cat_grads) == [1]
    np.testing.assert_array_equal(flat.sum_grads[3], [0.0])
    np.testing.assert_array_equal(flat.cat_grads[2], [0.0, 0.0])
    np.testing.assert_allclose(flat.sum_grads[4], obj.sum_grads[4], rtol=1e-15)
    np.testing.assert_allclose(flat.cat_grads[1], obj.cat_grads[1], rtol=1e-15)


def test_childless_sum_gets_an_empty_array():
    empty = SumNode(1, [], [])
    for operand in (empty, CompiledCircuit(empty)):
        value, grads = esd_grad(operand)
        assert value == 0.0
        assert grads.sum_grads[1].shape == (0,) and grads.sum_grads[1].dtype == np.float64


def test_result_shapes():
    circuit = build(random_description(5))
    for operand in forms(circuit).values():
        result = esd_grad(operand, 2.0, 0.5)
        assert isinstance(result, tuple) and len(result) == 2
        value, grads = result
        assert isinstance(value, float) and isinstance(grads, GradBundle)
        assert grads.value == value == esd(operand, 2.0, 0.5)
        assert all(type(k) is int for k in list(grads.sum_grads) + list(grads.cat_grads))


# ---------------------------------------------------------------------------
# Metrics and argument handling


class FailingMetric(GroundMetric):
    def __init__(self, fail_at):
        super().__init__()
        self.fail_at = fail_at
        self.calls = 0

    def pairwise(self, var, n):
        self.calls += 1
        if self.calls == self.fail_at:
            raise KeyError("no distances for this variable")
        return pnorm_matrix(n, 1.0, 1.0)

    def cross(self, var_a, var_b, n, m):
        raise NotImplementedError


@pytest.mark.parametrize("query", [esd, esd_grad])
@pytest.mark.parametrize("form", ["compiled", "root"])
def test_metric_error_on_second_leaf_stops_the_call(query, form):
    leaves = [CategoricalInputNode(i, i - 1, [0.3, 0.7]) for i in (1, 2, 3)]
    circuit = Circuit(ProductNode(4, leaves))
    metric = FailingMetric(fail_at=2)
    with pytest.raises(KeyError, match="no distances"):
        query(forms(circuit)[form], metric=metric)
    assert metric.calls == 2


def test_custom_metric_is_called_once_per_leaf_in_flat_order():
    circuit = build(random_description(11, n_vars=4))
    metric = random_symmetric_metric(3)
    compiled = circuit.compile()
    esd_grad(compiled, metric=metric)
    expected = [(int(v), int(n)) for k, v, n in
                zip(compiled.kinds, compiled.leaf_var, compiled.leaf_card) if k == 2]
    assert metric.calls == expected
    metric.calls.clear()
    esd_grad(circuit, metric=metric)
    assert sorted(metric.calls) == sorted(expected)  # once per leaf, fetched once


def test_metric_is_resolved_before_the_operand():
    compiled = build(random_description(1)).compile()
    for operand in (3, None, compiled, compiled.node_objs[0]):
        with pytest.raises(TypeError) as err:
            esd(operand, metric="euclid")
        assert str(err.value) == "Cannot convert str to GroundMetric"
    with pytest.raises(TypeError, match=r"^Cannot convert int to GroundMetric$"):
        esd_grad(compiled, metric=3)
    with pytest.raises(TypeError, match=r"^expected a Circuit or CircuitNode$"):
        esd(3)
    with pytest.raises(TypeError, match=r"^expected a Circuit or CircuitNode$"):
        esd_grad(None, metric=PNormMetric())


def test_metric_type_names_are_cut_to_200_bytes():
    long_type = type("M" * 300, (), {})
    with pytest.raises(TypeError) as err:
        esd(SumNode(1, [], []), metric=long_type())
    assert str(err.value) == f"Cannot convert {'M' * 200} to GroundMetric"


def test_uninitialised_metric_subclass_is_refused():
    class Lazy(GroundMetric):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="not initialised"):
        esd(SumNode(1, [], []), metric=Lazy())


def test_default_metric_and_explicit_arguments():
    circuit = build(random_description(2))
    root = circuit.root
    base = esd(root)
    assert esd(root, 1.0, 1.0, None) == base
    assert esd(circuit=root, metric_p=1.0, scale_factor=1.0, metric=None) == base
    assert esd(root, 2.0, 0.5) == esd(root, metric=PNormMetric(2.0, 0.5))
    assert esd(root, 2, 1) == esd(root, 2.0, 1.0)  # ints convert to double
    # With a metric given, metric_p and scale_factor have no effect.
    assert esd(root, 7.0, 3.0, PNormMetric()) == base


class PNormSubclass(PNormMetric):
    """A Python subclass that overrides nothing: PNormMetric's own distances."""


def test_metric_subclasses_are_honoured():
    circuit = build(random_description(4))
    assert esd(circuit, metric=PNormSubclass(2.0, 0.5)) == esd(circuit, 2.0, 0.5)

    class Doubled(PNormMetric):
        def pairwise(self, var, n):
            return 2.0 * super().pairwise(var, n)

    # Distances doubled: the squared distance is four times as large.
    for operand in forms(circuit).values():
        assert_close(esd(operand, metric=Doubled()), 4 * esd(operand))


@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((), {}),
        ((), {"metric_p": 2.0}),
        (("c", 1.0, 1.0, None, 5), {}),
        (("c",), {"circuit": "c"}),
        (("c",), {"p": 2.0}),
        (("c", "two"), {}),
        (("c",), {"scale_factor": None}),
        (("c", "two"), {"metric": "m"}),
    ],
)
@pytest.mark.parametrize("query", [esd, esd_grad])
def test_bad_calls_raise_type_error(query, args, kwargs):
    circuit = build(random_description(3))
    args = tuple(circuit if a == "c" else a for a in args)
    kwargs = {k: (circuit if v == "c" else PNormMetric() if v == "m" else v)
              for k, v in kwargs.items()}
    with pytest.raises(TypeError):
        query(*args, **kwargs)


def test_circuit_and_root_give_the_same_result():
    circuit = build(random_description(8, n_vars=4))
    v1, g1 = esd_grad(circuit)
    v2, g2 = esd_grad(circuit.root)
    assert v1 == v2 == esd(circuit) == esd(circuit.root)
    for d1, d2 in ((g1.sum_grads, g2.sum_grads), (g1.cat_grads, g2.cat_grads)):
        assert list(d1) == list(d2)
        for k in d1:
            np.testing.assert_array_equal(d1[k], d2[k])


def test_compiled_subclass_takes_the_fast_path():
    class MyCompiled(CompiledCircuit):
        pass

    a = CategoricalInputNode(1, 0, [0.5, 0.5])
    b = CategoricalInputNode(2, 0, [0.2, 0.8])
    circuit = Circuit(SumNode(3, [a, b], [1.0, 0.0]))
    value, grads = esd_grad(MyCompiled(circuit))
    assert value == esd(circuit)
    assert 2 in grads.cat_grads  # only the fast path enters unreached leaves

    class Uninitialised(CompiledCircuit):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="not initialised"):
        esd(Uninitialised())


# ---------------------------------------------------------------------------
# The object-graph context and the module


def test_zand_context_solves_one_circuit():
    circuit = build(random_description(9))
    ctx = zand._ZANDContext()
    assert ctx.metric is None
    with pytest.raises(TypeError, match="Cannot convert int to GroundMetric"):
        ctx.metric = 1
    ctx.metric = PNormMetric(2.0, 1.0)
    assert ctx.solve(circuit.root) == esd(circuit, 2.0)
    ctx = zand._ZANDContext()
    ctx.metric = PNormMetric(2.0, 1.0)
    value, grads = ctx.solve_with_grad(circuit.root)
    assert value == esd(circuit, 2.0)
    with pytest.raises(TypeError):
        ctx.solve(None)


@pytest.mark.parametrize("method", ["solve", "solve_with_grad"])
def test_zand_context_refuses_a_solve_from_its_own_metric(method):
    # The nested solve used to read the outer one's half-filled caches.
    circuit = build(random_description(9))
    ctx = zand._ZANDContext()
    refusals = []

    class Reentrant(PNormMetric):
        def pairwise(self, var, n):
            with pytest.raises(RuntimeError, match="in the middle of an evaluation") as refused:
                getattr(ctx, method)(circuit.root)
            refusals.append(refused)
            return super().pairwise(var, n)

    ctx.metric = Reentrant()
    result = getattr(ctx, method)(circuit.root)
    assert (result if method == "solve" else result[0]) == esd(circuit) and refusals
    ctx.metric = None  # break the cycle


def test_zand_context_answers_after_its_metric_failed():
    # The failed leaf's distance matrix used to stay cached empty, and the next
    # solve read past its end.
    circuit = build(random_description(9, max_card=8))

    class FailsOnce(PNormMetric):
        failed = False

        def pairwise(self, var, n):
            if not self.failed:
                self.failed = True
                raise KeyError("not yet")
            return super().pairwise(var, n)

    ctx = zand._ZANDContext()
    ctx.metric = FailsOnce()
    with pytest.raises(KeyError):
        ctx.solve(circuit.root)
    assert ctx.solve(circuit.root) == esd(circuit)


def test_docstrings():
    for fn, ret in ((esd, "double"), (esd_grad, "tuple")):
        lines = fn.__doc__.splitlines()
        assert lines[0] == (
            f"{fn.__name__}(circuit, double metric_p=1.0, double scale_factor=1.0, "
            f"metric=None) -> {ret}"
        )
        body = [line.strip() for line in lines]
        for arg_line in (
            "circuit: Source circuit (:class:`~tavro.circuit.Circuit` or root node).",
            "metric_p: Exponent for the default :class:`PNormMetric`.",
            "scale_factor: Scale for the default metric.",
            "metric: Optional :class:`GroundMetric` instance.",
        ):
            assert arg_line in body
    assert (
        "``(value, grads)`` where ``grads`` is a :class:`~tavro.grad.GradBundle`."
        in [line.strip() for line in esd_grad.__doc__.splitlines()]
    )


def test_module_imports_alone_in_a_fresh_interpreter():
    code = textwrap.dedent(
        """
        import sys
        import tavro.queries.zand as z
        assert z.np is sys.modules["numpy"]
        assert "tavro.circuit" not in sys.modules
        assert {"_ZANDContext", "expected_squared_distance",
                "expected_squared_distance_and_grad"} <= set(dir(z))
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# ---------------------------------------------------------------------------
# Depth


@pytest.mark.parametrize("kind", ["sum", "product"])
def test_chain_of_depth_100000(kind):
    node = CategoricalInputNode(0, 0, [0.25, 0.75])
    for i in range(1, 100_001):
        node = SumNode(i, [node], [1.0]) if kind == "sum" else ProductNode(i, [node])
    # Leaf: mu = nu = 2 * 0.25 * 0.75; a one-child product keeps the value up
    # to rounding (nu = (mu*mu + nu) - mu*mu).
    expected = 2 * 0.25 * 0.75
    assert esd(node) == pytest.approx(expected, rel=1e-12)
    assert esd(CompiledCircuit(node)) == esd(node)
    v_obj, g_obj = esd_grad(node)
    v_flat, g_flat = esd_grad(CompiledCircuit(node))
    assert v_obj == v_flat
    np.testing.assert_allclose(g_flat.cat_grads[0], g_obj.cat_grads[0], rtol=1e-9)
    assert len(g_flat.sum_grads) == (100_000 if kind == "sum" else 0)
