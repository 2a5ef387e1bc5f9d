"""Ground metrics: PNormMetric values, argument conversion, and Python
subclasses reached through the C++ virtual methods the queries call."""

import re
from fractions import Fraction

import numpy as np
import pytest

from tavro import metrics
from tavro.metrics import GroundMetric, PNormMetric
from tavro.nodes import CategoricalInputNode
from tavro.queries import dru, morv, zand


def pnorm_matrix(metric_p, scale, n, m):
    gaps = np.abs(np.subtract.outer(np.arange(n), np.arange(m))).astype(np.float64)
    return (scale * gaps) ** metric_p


@pytest.mark.parametrize(
    "metric_p, scale", [(1.0, 1.0), (2.0, 0.5), (1.5, 3.0), (0.5, 1.0), (3.0, 0.0)])
@pytest.mark.parametrize("n, m", [(0, 0), (0, 3), (1, 1), (1, 4), (5, 3), (7, 7)])
def test_pnorm_matrices_match_numpy(metric_p, scale, n, m):
    metric = PNormMetric(metric_p, scale)
    expected = pnorm_matrix(metric_p, scale, n, m)
    for got in (metric.cross(3, 8, n, m), metrics._call_cross(metric, 3, 8, n, m)):
        assert got.dtype == np.float64 and got.shape == (n, m)
        np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)
    square = pnorm_matrix(metric_p, scale, n, n)
    for got in (metric.pairwise(2, n), metrics._call_pairwise(metric, 2, n)):
        assert got.shape == (n, n)
        np.testing.assert_allclose(got, square, rtol=1e-15, atol=0)


def test_pnorm_ignores_the_variables():
    metric = PNormMetric(2.0, 0.25)
    assert np.array_equal(metric.cross(0, 1, 4, 6), metric.cross(9, -5, 4, 6))
    assert np.array_equal(metric.pairwise(0, 5), metric.cross(7, 7, 5, 5))


@pytest.mark.parametrize("metric_p, scale, message", [
    (0.0, 1.0, "metric_p must be positive, got 0.0"),
    (-1, 1.0, "metric_p must be positive, got -1.0"),
    (float("nan"), 1.0, "metric_p must be positive, got nan"),
    (1.0, -1.0, "scale_factor must be non-negative, got -1.0"),
    (1.0, float("nan"), "scale_factor must be non-negative, got nan")])
def test_pnorm_refuses_settings_that_make_no_distance(metric_p, scale, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        PNormMetric(metric_p, scale)
    a, b = CategoricalInputNode(0, 0, [0.5, 0.5]), CategoricalInputNode(1, 0, [0.1, 0.9])
    for query in (lambda: dru.dru_distance(a, b, metric_p=metric_p, scale_factor=scale),
                  lambda: zand.expected_squared_distance(a, metric_p=metric_p, scale_factor=scale),
                  lambda: morv.morv_crossterm(a, b, metric_p=metric_p, scale_factor_2=scale)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            query()


@pytest.mark.parametrize(
    "args, kwargs, metric_p, scale",
    [((), {}, 1.0, 1.0),
     ((2, 3), {}, 2.0, 3.0),
     ((np.float32(0.5), Fraction(3, 4)), {}, 0.5, 0.75),
     ((True,), {"scale_factor": 2}, 1.0, 2.0),
     ((), {"metric_p": 2.5}, 2.5, 1.0)])
def test_pnorm_converts_arguments_to_float(args, kwargs, metric_p, scale):
    metric = PNormMetric(*args, **kwargs)
    assert type(metric.metric_p) is float and metric.metric_p == metric_p
    assert type(metric.scale_factor) is float and metric.scale_factor == scale
    assert repr(metric) == f"PNormMetric(metric_p={metric_p!r}, scale_factor={scale!r})"
    assert isinstance(metric, GroundMetric)


@pytest.mark.parametrize(
    "args, kwargs",
    [(("2",), {}), ((None, 1.0), {}), ((1.0, [1.0]), {}), ((1.0, 1.0, 1.0), {}),
     ((), {"p": 1.0}), ((1.0,), {"metric_p": 2.0})])
def test_pnorm_rejects_non_numbers(args, kwargs):
    with pytest.raises(TypeError):
        PNormMetric(*args, **kwargs)


@pytest.mark.parametrize("call", [
    lambda g: g.pairwise(0, 2),
    lambda g: g.cross(0, 1, 2, 3),
    lambda g: metrics._call_pairwise(g, 0, 2),
    lambda g: metrics._call_cross(g, 0, 1, 2, 3)])
def test_base_metric_has_no_distance(call):
    class OnlyInit(GroundMetric):
        pass

    for metric in (GroundMetric(), OnlyInit()):
        with pytest.raises(NotImplementedError, match="GroundMetric subclasses must override"):
            call(metric)


class TableMetric(GroundMetric):
    """Distance |a - b| + var offsets, returned in the form given at creation."""

    def __init__(self, form=np.asarray):
        super().__init__()
        self.form = form
        self.calls = []

    def pairwise(self, var, n):
        self.calls.append(("pairwise", var, n))
        return self.form(np.abs(np.subtract.outer(np.arange(n), np.arange(n))) + 10 * var)

    def cross(self, var_a, var_b, n, m):
        self.calls.append(("cross", var_a, var_b, n, m))
        gaps = np.abs(np.subtract.outer(np.arange(n), np.arange(m)))
        return self.form(gaps + 10 * var_a + 100 * var_b)


@pytest.mark.parametrize("form", [
    np.asarray, lambda a: a.tolist(), lambda a: a.astype(np.int32),
    lambda a: np.asfortranarray(a.astype(np.float32))])
def test_python_subclass_is_used_by_native_calls(form):
    metric = TableMetric(form)
    got = metrics._call_cross(metric, 2, 3, 3, 4)
    gaps = np.abs(np.subtract.outer(np.arange(3), np.arange(4)))
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, gaps + 320)
    np.testing.assert_array_equal(metrics._call_pairwise(metric, 1, 2), [[10, 11], [11, 10]])
    assert metrics._call_pairwise(metric, 0, 0).shape == (0, 0)
    assert metric.calls == [("cross", 2, 3, 3, 4), ("pairwise", 1, 2), ("pairwise", 0, 0)]


@pytest.mark.parametrize("result, shape_text", [
    (np.zeros((4, 3)), "(4, 3)"),
    (np.zeros(12), "(12,)"),
    (np.zeros((1, 3, 4)), "(1, 3, 4)"),
    (5.0, "()"),
    (None, "()")])
def test_override_of_wrong_shape_raises_value_error(result, shape_text):
    class Wrong(GroundMetric):
        def pairwise(self, var, n):
            return result

        def cross(self, var_a, var_b, n, m):
            return result

    message = f"Wrong.cross returned an array of shape {shape_text}; expected (3, 4)"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        metrics._call_cross(Wrong(), 0, 1, 3, 4)
    with pytest.raises(ValueError, match=r"^Wrong\.pairwise returned .*; expected \(2, 2\)$"):
        metrics._call_pairwise(Wrong(), 0, 2)


def test_override_result_that_is_not_numeric_raises():
    class Words(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            return [["a"] * m] * n

    with pytest.raises(ValueError):
        metrics._call_cross(Words(), 0, 1, 2, 2)


def test_exception_in_override_propagates_unchanged():
    class Failing(GroundMetric):
        def pairwise(self, var, n):
            raise KeyError(("no distances for", var))

        def cross(self, var_a, var_b, n, m):
            raise ZeroDivisionError("cross failed")

    with pytest.raises(KeyError) as info:
        metrics._call_pairwise(Failing(), 7, 2)
    assert info.value.args == (("no distances for", 7),)
    with pytest.raises(ZeroDivisionError, match="cross failed"):
        metrics._call_cross(Failing(), 0, 1, 2, 2)


def test_subclass_of_pnorm_overrides_one_method_and_can_call_super():
    class Doubled(PNormMetric):
        def cross(self, var_a, var_b, n, m):
            return 2.0 * super().cross(var_a, var_b, n, m)

    metric = Doubled(2.0, 0.5)
    np.testing.assert_array_equal(metrics._call_cross(metric, 0, 1, 3, 2),
                                  2.0 * pnorm_matrix(2.0, 0.5, 3, 2))
    np.testing.assert_array_equal(metrics._call_pairwise(metric, 0, 3),
                                  pnorm_matrix(2.0, 0.5, 3, 3))
    assert repr(metric) == "Doubled(metric_p=2.0, scale_factor=0.5)"


def test_override_calling_the_base_gets_not_implemented():
    class Lazy(GroundMetric):
        def cross(self, var_a, var_b, n, m):
            return super().cross(var_a, var_b, n, m)

    with pytest.raises(NotImplementedError):
        metrics._call_cross(Lazy(), 0, 1, 2, 2)


def _two_mixtures():
    from tavro.nodes import CategoricalInputNode, SumNode
    a = SumNode(1, [CategoricalInputNode(2, 0, [0.5, 0.5]), CategoricalInputNode(3, 0, [0.2, 0.8])],
                [0.5, 0.5])
    b = SumNode(11, [CategoricalInputNode(12, 0, [0.3, 0.7]),
                     CategoricalInputNode(13, 0, [0.9, 0.1])], [0.4, 0.6])
    return a, b


def _queries():
    from tavro.queries import dru, morv, zand
    return {"zand": lambda a, b, metric: zand.expected_squared_distance(a, metric=metric),
            "dru": lambda a, b, metric: dru.dru_distance(a, b, metric=metric),
            "morv": lambda a, b, metric: morv.morv_crossterm(a, b, metric1=metric, metric2=metric)}


@pytest.mark.parametrize("base", [GroundMetric, PNormMetric])
@pytest.mark.parametrize("method, outer", [("pairwise", "zand"), ("cross", "dru")])
@pytest.mark.parametrize("nested", ["zand", "dru", "morv"])
def test_a_query_nested_in_an_override_sees_the_override(base, method, outer, nested):
    # The nested query used to get the base class's distances (or its
    # NotImplementedError) for the method that was running.
    a, b = _two_mixtures()
    queries = _queries()

    class Tenfold(base):
        nest = False

        def pairwise(self, var, n):
            self.maybe_nest("pairwise")
            return 10.0 * pnorm_matrix(1.0, 1.0, n, n)

        def cross(self, var_a, var_b, n, m):
            self.maybe_nest("cross")
            return 10.0 * pnorm_matrix(1.0, 1.0, n, m)

        def maybe_nest(self, name):
            if self.nest and name == method:
                self.nest = False
                self.nested_value = queries[nested](a, b, self)

    metric = Tenfold()
    metric.nest = True
    queries[outer](a, b, metric)
    assert metric.nested_value == queries[nested](a, b, Tenfold())


@pytest.mark.parametrize("call, error", [
    (lambda: PNormMetric().cross(0, 0, 2**40, 2**40), ValueError),
    (lambda: PNormMetric().pairwise(0, -1), TypeError),
    (lambda: metrics._call_cross(3, 0, 0, 1, 1), TypeError),
    (lambda: metrics._call_pairwise(PNormMetric(), 2**40, 1), TypeError)])
def test_bad_arguments_of_the_python_methods(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("method", ["pairwise", "cross"])
def test_an_override_that_drops_its_metric_from_the_context_is_still_named(method):
    # The override replaces the context's metric, which held the only other
    # reference to it, then returns a matrix of the wrong shape: the error must
    # still name its class (the metric lives until its result is checked).
    from tavro.queries import dru, morv
    a, b = _two_mixtures()
    ctx = morv.MORVContext() if method == "pairwise" else dru.DRUContext()

    class Dropped(GroundMetric):
        # Many slots make an instance large enough for the system allocator,
        # where the sanitizers see a read of it once it is freed.
        __slots__ = tuple(f"slot{i}" for i in range(80))

        def pairwise(self, var, n):
            ctx.metric1 = PNormMetric()
            return np.zeros((n + 1, n))

        def cross(self, var_a, var_b, n, m):
            ctx.metric = PNormMetric()
            return np.zeros((n, m + 1))

    with pytest.raises(ValueError, match=rf"^Dropped\.{method} returned an array of shape"):
        if method == "pairwise":
            ctx.metric1 = Dropped()
            ctx.get_dist(1, 0, 2)
        else:
            ctx.metric = Dropped()
            ctx.couple_value(a.child_at(0), b.child_at(0), 0, 1)


# ---------------------------------------------------------------------------
# The ground metric a context holds

METRIC_FIELDS = [(dru.DRUContext, "metric"), (dru._FlatDRUContext, "metric"),
                 (zand._ZANDContext, "metric"), (morv.MORVContext, "metric0"),
                 (morv.MORVContext, "metric1")]


@pytest.mark.parametrize("cls, field", METRIC_FIELDS, ids=lambda v: getattr(v, "__name__", v))
def test_a_context_holds_the_metric_object_it_is_given(cls, field):
    ctx, metric = cls(), PNormMetric(2.0, 0.5)
    assert getattr(ctx, field) is None
    setattr(ctx, field, metric)
    assert getattr(ctx, field) is metric
    with pytest.raises(TypeError, match="^Cannot convert int to GroundMetric$"):
        setattr(ctx, field, 1)
    assert getattr(ctx, field) is metric  # a refused value leaves the metric in place


def _leaf(node_id, pmf):
    return CategoricalInputNode(node_id, 0, pmf)


def _flat_dru_unset():
    from tavro.circuit import Circuit
    g = Circuit(_leaf(0, [0.5, 0.5])).compile()
    dru._FlatDRUContext().solve_value(g, g)


def _dru_unset():
    ctx = dru.DRUContext()
    ctx.reset_base()
    ctx.couple_value(_leaf(0, [0.5, 0.5]), _leaf(1, [0.25, 0.75]), 0, 1)


def _zand_emptied():
    ctx = zand._ZANDContext()
    ctx.metric = PNormMetric()
    ctx.metric = None  # empties the context again
    ctx.solve(_leaf(0, [0.5, 0.5]))


NO_DRU_METRIC = "the context has no ground metric (set its `metric` first)"


@pytest.mark.parametrize("call, error, message", [
    (_dru_unset, TypeError, NO_DRU_METRIC),
    (_flat_dru_unset, TypeError, NO_DRU_METRIC),
    (_zand_emptied, ValueError, "_ZANDContext.metric is not set"),
    (lambda: morv.MORVContext().get_dist(0, 0, 2), TypeError,
     "MORVContext: metric0 (the ground metric of side 0) is not set"),
    (lambda: morv.MORVContext().get_dist(1, 0, 2), TypeError,
     "MORVContext: metric1 (the ground metric of side 1) is not set")])
def test_a_context_without_a_metric_refuses_to_value_leaves(call, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        call()
