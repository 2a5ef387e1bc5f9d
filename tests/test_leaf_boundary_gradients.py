"""Leaf gradients at tables with zero entries, on object graphs and compiled
circuits: the Wasserstein gradient is a subgradient of W_p^p (oracle: POT's
exact transport cost on the leaves' cost matrix), and the gradients of both
the Wasserstein objective and the cross-term are the one-sided derivatives
into the simplex (oracle: one-sided finite differences)."""

import numpy as np
import ot
import pytest

from tavro.circuit import Circuit
from tavro.nodes import CategoricalInputNode
from tavro.queries import dru, morv


def wasserstein(p, q, metric_p, scale):
    """W_p^p between two tables on the integer line, ground cost (scale |a - b|)^p."""
    cost = (scale * np.abs(np.subtract.outer(np.arange(len(p)), np.arange(len(q))))) ** metric_p
    return ot.emd2(np.asarray(p, float), np.asarray(q, float), cost.astype(float))


def leaf_query(query, p, q, *args):
    """(value, gradient of q's leaf) of a query between two single leaves; the
    object-graph and compiled paths must agree exactly."""
    P, Q = CategoricalInputNode(1, 0, list(p)), CategoricalInputNode(2, 0, list(q))
    results = []
    for a, b in ((P, Q), (Circuit(P).compile(), Circuit(Q).compile())):
        value, grads = query(a, b, *args)
        results.append((value, grads.cat_grads[2]))
    (value, grad), (flat_value, flat_grad) = results
    assert flat_value == value
    np.testing.assert_array_equal(flat_grad, grad)
    return value, grad


def dru_query(p, q, metric_p):
    return leaf_query(dru.dru_distance_and_grad, p, q, metric_p, 0.7)


def morv_query(p, q, metric_p):
    return leaf_query(morv.morv_crossterm_and_grad, p, q, metric_p, 0.7, 1.3)


def simplex_points(rng, q, count):
    """Points of the simplex: anywhere, on faces, and close to q."""
    m = len(q)
    for k in range(count):
        r = rng.dirichlet(np.full(m, 0.3 if k % 2 else 1.0))
        yield r if k % 3 == 0 else q + rng.random() ** 3 * (r - q)


def assert_subgradient(p, q, grad, metric_p, rng, count=100):
    f = wasserstein(p, q, metric_p, 0.7)
    for q_ in simplex_points(rng, np.asarray(q, float), count):
        assert wasserstein(p, q_, metric_p, 0.7) >= f + grad @ (q_ - q) - 1e-12, q_


def assert_one_sided_slopes(query, p, q, metric_p, h=1e-7):
    """Each move of mass into a zero entry of q changes the value at the rate
    the gradient predicts."""
    value, grad = query(p, q, metric_p)
    q = np.asarray(q, float)
    for j in np.flatnonzero(q == 0):
        for k in np.flatnonzero(q > 0):
            d = np.zeros(len(q))
            d[j], d[k] = 1.0, -1.0
            slope = (query(p, q + h * d, metric_p)[0] - value) / h
            assert grad @ d == pytest.approx(slope, rel=1e-5, abs=1e-6), (j, k)


SUBGRADIENT_CASES = [
    ([0.5, 0.5], [1.0, 0.0]),
    ([1.0, 0.0], [1.0, 0.0]),
    ([0.0, 1.0], [0.0, 1.0]),
    ([0.0, 1.0], [1.0, 0.0]),
    ([1.0], [0.0, 1.0, 0.0]),
    ([0.5, 0.0, 0.5], [0.5, 0.0, 0.5]),
    ([0.25, 0.25, 0.25, 0.25], [0.0, 0.0, 1.0, 0.0]),
    ([0.2, 0.0, 0.5, 0.3, 0.0], [0.0, 0.6, 0.0, 0.4]),
    ([0.3, 0.7, 0.0, 0.0], [0.0, 0.0, 0.5, 0.5, 0.0, 0.0]),
    ([0.0, 0.0, 0.6, 0.4], [0.0, 0.9, 0.1, 0.0, 0.0]),
]


@pytest.mark.parametrize("p, q", SUBGRADIENT_CASES)
@pytest.mark.parametrize("metric_p", [1.0, 1.5, 2.0])
def test_wasserstein_leaf_gradient_is_a_subgradient(p, q, metric_p):
    value, grad = dru_query(p, q, metric_p)
    assert value == pytest.approx(wasserstein(p, q, metric_p, 0.7), abs=1e-12)
    assert_subgradient(p, q, grad, metric_p, np.random.default_rng(len(p) + 10 * len(q)))


def test_reproducer_slopes():
    """p = [0.5, 0.5], q = [1, 0]: moving mass into q[1] lowers W_1 at rate 0.7
    and raises the cross-term at rate 0.7 * 1.3."""
    for query, slope in ((dru_query, -0.7), (morv_query, 0.7 * 1.3)):
        _, grad = query([0.5, 0.5], [1.0, 0.0], 1.0)
        assert grad[1] - grad[0] == pytest.approx(slope, rel=1e-12)


TWO_STATES = [[1.0, 0.0], [0.0, 1.0], [0.5, 0.5], [0.3, 0.7]]


@pytest.mark.parametrize("query", [dru_query, morv_query], ids=["dru", "morv"])
@pytest.mark.parametrize("p", TWO_STATES)
@pytest.mark.parametrize("q", [[1.0, 0.0], [0.0, 1.0]])
@pytest.mark.parametrize("metric_p", [1.0, 2.0])
def test_two_state_gradients_are_the_one_sided_slopes(query, p, q, metric_p):
    assert_one_sided_slopes(query, p, q, metric_p)


@pytest.mark.parametrize("metric_p", [1.0, 2.0])
def test_random_tables_with_zeros_give_subgradients_and_one_sided_slopes(metric_p):
    rng = np.random.default_rng(int(metric_p))
    for _ in range(150):
        n, m = rng.integers(1, 7, 2)
        p, q = rng.random(n) + 0.01, rng.random(m) + 0.01
        p[rng.random(n) < 0.4] = 0.0
        q[rng.random(m) < 0.4] = 0.0
        p[rng.integers(n)] += 0.1
        q[rng.integers(m)] += 0.1
        p, q = p / p.sum(), q / q.sum()
        assert_subgradient(p, q, dru_query(p, q, metric_p)[1], metric_p, rng, count=20)
        assert_one_sided_slopes(dru_query, p, q, metric_p)
        assert_one_sided_slopes(morv_query, p, q, metric_p)


def test_steps_that_move_nothing_cost_nothing_at_infinite_distances():
    """Distances that overflow to +inf (3 ** 1000) between the values holding mass
    and the zero entries: both values stay what they were, and the gradient is
    infinite only where mass moved into a zero entry would travel infinitely far."""
    p, q = [0.5, 0.5], [0.5, 0.5, 0.0, 0.0, 0.0]
    value, grad = leaf_query(dru.dru_distance_and_grad, p, q, 1000.0)
    assert value == 0.0
    assert np.isfinite(grad[:4]).all() and grad[4] == np.inf
    assert grad[2] - grad[1] == 1.0  # the mass at 1 moves on to 2
    assert leaf_query(morv.morv_crossterm_and_grad, p, q, 1000.0)[0] == 0.5
