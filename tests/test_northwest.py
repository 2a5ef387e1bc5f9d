"""Northwest-corner coupling: optimal values against scipy and POT, the frozen
plan's gradient against finite differences, the pair value of nw_run, the tie
rules, and the export table."""

import ctypes
import os
import subprocess
import sys

import numpy as np
import ot
import pytest
import scipy.stats

from capsules import capsule_name, capsule_pointer
from tavro.metrics import PNormMetric
from tavro.solvers import northwest as nw

ROW, COLUMN, BOTH = 0, 1, 2


def random_table(rng, n, zeros=0.0, total=1.0):
    table = rng.random(n) + 0.05
    table[rng.random(n) < zeros] = 0.0
    if table.sum() == 0.0:
        table[rng.integers(n)] = 1.0
    return table * (total / table.sum())


def plan_cost(p, q, metric):
    rows, cols, vals, _ = nw.nw_plan(p, q)
    distances = metric.cross(0, 1, len(p), len(q))
    return float(np.sum(vals * distances[rows, cols]))


def frozen_vals(rows, cols, modes, p, q):
    """Step masses of a plan with its steps frozen: a row step moves what its
    row still holds, a column step what its column still holds, a tie the mean."""
    moved_from_row, moved_to_col, vals = {}, {}, []
    for r, c, mode in zip(rows, cols, modes):
        row_left = p[r] - moved_from_row.get(r, 0.0)
        col_left = q[c] - moved_to_col.get(c, 0.0)
        mass = {ROW: row_left, COLUMN: col_left, BOTH: 0.5 * (row_left + col_left)}[mode]
        moved_from_row[r] = moved_from_row.get(r, 0.0) + mass
        moved_to_col[c] = moved_to_col.get(c, 0.0) + mass
        vals.append(mass)
    return np.array(vals)


SIZES = [(1, 1), (1, 5), (6, 1), (2, 3), (7, 7), (12, 9), (30, 41)]


@pytest.mark.parametrize("n, m", SIZES)
@pytest.mark.parametrize("zeros", [0.0, 0.4])
@pytest.mark.parametrize("scale", [1.0, 0.3])
def test_cost_for_p1_is_the_1d_wasserstein_distance(n, m, zeros, scale):
    rng = np.random.default_rng(n * 100 + m + int(10 * zeros))
    p, q = random_table(rng, n, zeros), random_table(rng, m, zeros)
    expected = scale * scipy.stats.wasserstein_distance(
        u_values=np.arange(n), v_values=np.arange(m), u_weights=p, v_weights=q)
    assert plan_cost(p, q, PNormMetric(1.0, scale)) == pytest.approx(expected, rel=1e-12, abs=1e-14)


@pytest.mark.parametrize("n, m", SIZES)
@pytest.mark.parametrize("metric_p, scale", [(2.0, 1.0), (2.0, 0.5), (1.5, 2.0), (3.0, 0.25)])
def test_cost_is_the_optimal_transport_cost_for_convex_costs(n, m, metric_p, scale):
    rng = np.random.default_rng(7 * n + m)
    p, q = random_table(rng, n, 0.3), random_table(rng, m, 0.3)
    metric = PNormMetric(metric_p, scale)
    cost = plan_cost(p, q, metric)
    assert cost == pytest.approx(ot.emd2(p, q, metric.cross(0, 1, n, m)), rel=1e-9, abs=1e-13)
    if metric_p == 2.0:
        squared = ot.emd2_1d(np.arange(n, dtype=float), np.arange(m, dtype=float), p, q,
                             metric="sqeuclidean")
        assert cost == pytest.approx(scale**2 * squared, rel=1e-9, abs=1e-13)


def test_plan_has_the_marginals_and_is_monotone():
    rng = np.random.default_rng(3)
    for n, m in SIZES:
        p, q = random_table(rng, n, 0.3), random_table(rng, m, 0.3)
        rows, cols, vals, modes = nw.nw_plan(p, q)
        assert len(rows) <= n + m - 1
        assert np.all(np.diff(rows) >= 0) and np.all(np.diff(cols) >= 0)
        np.testing.assert_allclose(np.bincount(rows, vals, n), p, atol=1e-12)
        np.testing.assert_allclose(np.bincount(cols, vals, m), q, atol=1e-12)


@pytest.mark.parametrize("n, m", SIZES)
@pytest.mark.parametrize("kind", ["balanced", "unequal", "zeros", "ties"])
def test_backward_is_the_derivative_of_the_frozen_plan(n, m, kind):
    rng = np.random.default_rng(11 * n + m)
    if kind == "ties":  # integer tables tie often
        p, q = rng.integers(0, 3, n).astype(float), rng.integers(0, 3, m).astype(float)
    else:
        p = random_table(rng, n, 0.4 if kind == "zeros" else 0.0)
        q = random_table(rng, m, 0.4 if kind == "zeros" else 0.0,
                         total=1.3 if kind == "unequal" else 1.0)
    rows, cols, vals, modes = nw.nw_plan(p, q)
    np.testing.assert_allclose(frozen_vals(rows, cols, modes, p, q), vals, atol=1e-12)
    G = rng.normal(size=len(rows))
    dp, dq = nw.nw_backward_marginals(rows, cols, modes, G, n, m)
    assert dp.shape == (n,) and dq.shape == (m,)

    def objective(p_, q_):
        return G @ frozen_vals(rows, cols, modes, p_, q_)

    h = 1e-6
    for table, grad, at in ((p, dp, lambda x: objective(x, q)), (q, dq, lambda x: objective(p, x))):
        for k in range(len(table)):
            up, down = table.copy(), table.copy()
            up[k] += h
            down[k] -= h
            assert grad[k] == pytest.approx((at(up) - at(down)) / (2 * h), abs=1e-7)


@pytest.mark.parametrize("n, m", [(2, 3), (7, 7), (12, 9), (30, 41)])
@pytest.mark.parametrize("balanced", [True, False])
def test_backward_gives_the_directional_derivative_of_the_true_cost(n, m, balanced):
    """Re-planning at each point: a generic plan keeps its steps under small
    moves (for equal totals, moves that keep both totals)."""
    rng = np.random.default_rng(5 * n + m)
    p, q = random_table(rng, n), random_table(rng, m, total=1.0 if balanced else 0.8)
    metric = PNormMetric(2.0, 0.7)
    rows, cols, vals, modes = nw.nw_plan(p, q)
    G = metric.cross(0, 1, n, m)[rows, cols]
    dp, dq = nw.nw_backward_marginals(rows, cols, modes, G, n, m)
    for _ in range(5):
        u, v = rng.normal(size=n), rng.normal(size=m)
        if balanced:
            u -= u.mean()
            v -= v.mean()
        h = 1e-7
        plus, minus = nw.nw_plan(p + h * u, q + h * v), nw.nw_plan(p - h * u, q - h * v)
        for moved in (plus, minus):
            assert np.array_equal(moved[0], rows) and np.array_equal(moved[1], cols)
        slope = (plan_cost(p + h * u, q + h * v, metric)
                 - plan_cost(p - h * u, q - h * v, metric)) / (2 * h)
        assert dp @ u + dq @ v == pytest.approx(slope, rel=1e-5, abs=1e-7)


def test_backward_replaces_its_outputs_and_swapping_tables_transposes():
    rng = np.random.default_rng(8)
    p, q = random_table(rng, 9, 0.3), random_table(rng, 6, 0.3, total=0.9)
    rows, cols, vals, modes = nw.nw_plan(p, q)
    t_rows, t_cols, t_vals, t_modes = nw.nw_plan(q, p)
    swap = np.array([COLUMN, ROW, BOTH])
    assert np.array_equal(t_rows, cols) and np.array_equal(t_cols, rows)
    assert np.array_equal(t_vals, vals) and np.array_equal(t_modes, swap[modes])
    G = rng.normal(size=len(rows))
    dp, dq = nw.nw_backward_marginals(rows, cols, modes, G, 9, 6)
    t_dq, t_dp = nw.nw_backward_marginals(t_rows, t_cols, t_modes, G, 6, 9)
    np.testing.assert_array_equal(dp, t_dp)
    np.testing.assert_array_equal(dq, t_dq)


@pytest.mark.parametrize("n, m", [(1, 1), (1, 4), (5, 2), (8, 8), (20, 13)])
def test_nw_run_is_the_double_sum_over_plan_steps(n, m):
    rng = np.random.default_rng(n + 31 * m)
    p, q = random_table(rng, n, 0.3), random_table(rng, m, 0.3, total=1.2)
    Dp, Dq = rng.random((n, n)), PNormMetric(1.5, 0.5).pairwise(0, m)
    value, rows, cols, vals, modes = nw.nw_run(p, q, Dp, Dq)
    plan = nw.nw_plan(p, q)
    for got, want in zip((rows, cols, vals, modes), plan):
        np.testing.assert_array_equal(got, want)
    expected = vals @ (Dp[np.ix_(rows, rows)] * Dq[np.ix_(cols, cols)]) @ vals
    assert value == pytest.approx(expected, rel=1e-13)


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize("p, q, steps", [
    # (row, column, mass, mode) of each step
    ([0.5, 0.5], [0.5, 0.5], [(0, 0, 0.5, BOTH), (1, 1, 0.5, BOTH)]),
    # 0.2 - (0.3 - 0.1) is 2.8e-17, not 0: within PROB_EPS it ties
    ([0.1, 0.2, 0.7], [0.3, 0.7], [(0, 0, 0.1, ROW), (1, 0, 0.3 - 0.1, BOTH), (2, 1, 0.7, BOTH)]),
    ([0.0, 1.0], [1.0], [(0, 0, 0.0, ROW), (1, 0, 1.0, BOTH)]),
    ([1.0], [0.0, 1.0], [(0, 0, 0.0, COLUMN), (0, 1, 1.0, BOTH)]),
    # zero rows meeting zero columns pass along the column, the zero columns along the next row
    ([0.5, 0.0, 0.5], [0.5, 0.0, 0.5],
     [(0, 0, 0.5, BOTH), (1, 1, 0.0, ROW), (2, 1, 0.0, COLUMN), (2, 2, 0.5, BOTH)]),
    ([0.0, 1.0], [0.0, 1.0], [(0, 0, 0.0, ROW), (1, 0, 0.0, COLUMN), (1, 1, 1.0, BOTH)]),
    # zeros left after the last tie are walked through, columns first, the last
    # step advancing the zero value
    ([1.0, 0.0], [1.0], [(0, 0, 1.0, ROW), (1, 0, 0.0, ROW)]),
    ([0.5, 0.5], [1.0, 0.0], [(0, 0, 0.5, ROW), (1, 0, 0.5, COLUMN), (1, 1, 0.0, COLUMN)]),
    ([1.0, 0.0], [1.0, 0.0], [(0, 0, 1.0, COLUMN), (0, 1, 0.0, ROW), (1, 1, 0.0, ROW)]),
    ([0.0, 0.0], [0.0], [(0, 0, 0.0, ROW), (1, 0, 0.0, ROW)]),
    # a next entry within PROB_EPS of zero: the zeros tie, which keeps the moved masses
    ([0.0, 1e-13, 1.0], [0.0, 1.0],
     [(0, 0, 0.0, BOTH), (1, 1, 1e-13, ROW), (2, 1, 1.0 - 1e-13, BOTH)]),
    # unequal totals: the walk still stops when a table is used up
    ([0.5, 0.0], [0.3, 0.0], [(0, 0, 0.3, COLUMN), (0, 1, 0.0, COLUMN)]),
    ([1.0], [0.25, 0.25], [(0, 0, 0.25, COLUMN), (0, 1, 0.25, COLUMN)]),
    ([0.25, 0.25], [1.0], [(0, 0, 0.25, ROW), (1, 0, 0.25, ROW)]),
    ([0.25, 0.75], [0.5], [(0, 0, 0.25, ROW), (1, 0, 0.25, COLUMN)]),
    ([0.3], [0.7], [(0, 0, 0.3, ROW)]),
    ([0.5], [0.5 + 1e-13], [(0, 0, 0.5, BOTH)]),
    ([0.5], [0.5 + 1e-11], [(0, 0, 0.5, ROW)]),
    ([], [1.0], []),
    ([1.0], [], []),
    ([NAN, 1.0], [0.5, 0.5], [(0, 0, NAN, BOTH), (1, 1, 0.5, COLUMN)]),
    ([0.5, 0.5], [0.5, NAN, 0.5], [(0, 0, 0.5, BOTH), (1, 1, NAN, BOTH)]),
    ([-0.5, 1.5], [1.0], [(0, 0, -0.5, ROW), (1, 0, 1.5, BOTH)]),
    ([INF], [0.5, 0.5], [(0, 0, 0.5, COLUMN), (0, 1, 0.5, COLUMN)]),
    ([INF, 1.0], [INF, 2.0], [(0, 0, INF, BOTH), (1, 1, 1.0, ROW)]),
])
def test_tie_rules(p, q, steps):
    rows, cols, vals, modes = nw.nw_plan(p, q)
    assert rows.dtype == cols.dtype == modes.dtype == np.int64 and vals.dtype == np.float64
    want = np.array([s[2] for s in steps], dtype=float)
    assert list(zip(rows, cols, modes)) == [(r, c, mode) for r, c, _, mode in steps]
    np.testing.assert_array_equal(vals, want)


@pytest.mark.parametrize("metric_p", [1.0, 2.0])
def test_backward_gives_subgradients_at_tables_with_zeros(metric_p):
    """Either table's gradient bounds the optimal cost from below with the other
    table fixed (oracle: POT's exact cost), zero entries included."""
    rng = np.random.default_rng(int(10 * metric_p))
    metric = PNormMetric(metric_p, 0.8)
    for _ in range(100):
        n, m = rng.integers(1, 7, 2)
        p, q = random_table(rng, n, 0.4), random_table(rng, m, 0.4)
        cost = metric.cross(0, 1, n, m)
        rows, cols, _, modes = nw.nw_plan(p, q)
        dp, dq = nw.nw_backward_marginals(rows, cols, modes, cost[rows, cols], n, m)
        optimum = ot.emd2(p, q, cost)
        for _ in range(10):
            p_ = p + rng.random() * (rng.dirichlet(np.full(n, 0.5)) - p)
            q_ = q + rng.random() * (rng.dirichlet(np.full(m, 0.5)) - q)
            assert ot.emd2(p_, q, cost) >= optimum + dp @ (p_ - p) - 1e-12
            assert ot.emd2(p, q_, cost) >= optimum + dq @ (q_ - q) - 1e-12


def test_any_table_gives_a_plan_inside_both_tables():
    rng = np.random.default_rng(21)
    specials = np.array([0.0, 0.0, NAN, INF, -INF, -0.5, 1e-13, 0.5, 0.5])
    for _ in range(400):
        n, m = rng.integers(0, 6, 2)
        p, q = rng.choice(specials, n), rng.choice(specials, m)
        rows, cols, vals, modes = nw.nw_plan(p, q)
        assert len(rows) <= max(n + m - 1, 0)
        assert np.all((rows >= 0) & (rows < n)) and np.all((cols >= 0) & (cols < m))
        # Each step leaves the cell the way its mode says.
        step = np.stack([np.diff(rows), np.diff(cols)], axis=1)
        expected = np.array([[1, 0], [0, 1], [1, 1]])[modes[:-1]]
        assert np.array_equal(step, expected)
        if n and m:
            last_row, last_col = rows[-1] + (modes[-1] != COLUMN), cols[-1] + (modes[-1] != ROW)
            assert last_row == n or last_col == m
        dp, dq = nw.nw_backward_marginals(rows, cols, modes, np.ones(len(rows)), n, m)
        assert dp.shape == (n,) and dq.shape == (m,)


def test_a_nan_entry_makes_the_cost_nan():
    cost = plan_cost(np.array([0.5, NAN]), np.array([0.5, 0.5]), PNormMetric())
    assert np.isnan(cost)


@pytest.mark.parametrize("call, error, message", [
    (lambda: nw.nw_plan([[0.5, 0.5]], [1.0]), ValueError, "p must be one-dimensional"),
    (lambda: nw.nw_plan([1.0], 2.0), ValueError, "q must be one-dimensional"),
    (lambda: nw.nw_run([1.0], [1.0], [[0.0, 1.0]], [[0.0]]),
     ValueError, r"Dp must have shape \(1, 1\)"),
    (lambda: nw.nw_run([1.0], [1.0, 0.0], [[0.0]], np.eye(3)),
     ValueError, r"Dq must have shape \(2, 2\)"),
    (lambda: nw.nw_backward_marginals([0, 1], [0, 0], [0, 0], [1.0], 2, 1),
     ValueError, "same length"),
    (lambda: nw.nw_backward_marginals([2], [0], [0], [1.0], 2, 1),
     ValueError, r"rows\[0\] = 2 is out of range"),
    (lambda: nw.nw_backward_marginals([0], [-1], [0], [1.0], 2, 1),
     ValueError, r"cols\[0\] = -1 is out of range"),
    (lambda: nw.nw_backward_marginals([0], [0], [3], [1.0], 2, 1), ValueError, r"modes\[0\] = 3"),
    (lambda: nw.nw_backward_marginals([0.0], [0], [0], [1.0], 2, 1),
     TypeError, "rows must hold integers"),
    (lambda: nw.nw_backward_marginals([0], [0], 0, [1.0], 2, 1),
     ValueError, "modes must be one-dimensional"),
])
def test_python_wrappers_check_their_inputs(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_export_table():
    signatures = {
        "nw_plan": "size_t (const std::vector<double> &, const std::vector<double> &, size_t, "
                   "size_t, std::vector<int> &, std::vector<int> &, std::vector<double> &, "
                   "std::vector<int> &)",
        "nw_backward_marginals": "void (const std::vector<int> &, const std::vector<int> &, "
                                 "const std::vector<int> &, const std::vector<double> &, size_t, "
                                 "size_t, std::vector<double> &, std::vector<double> &)",
        "nw_run": "double (const std::vector<double> &, const std::vector<double> &, "
                  "const std::vector<double> &, const std::vector<double> &, size_t, size_t, "
                  "std::vector<int> &, std::vector<int> &, std::vector<double> &, "
                  "std::vector<int> &)",
        "PROB_EPS": "const double",
    }
    assert set(nw.__capi__) == set(signatures)
    for name, signature in signatures.items():
        assert capsule_name(nw.__capi__[name]) == signature
    eps = ctypes.c_double.from_address(capsule_pointer(nw.__capi__["PROB_EPS"]))
    assert eps.value == nw.PROB_EPS == 1e-12


def test_exported_functions_run_without_the_interpreter_lock():
    rng = np.random.default_rng(4)
    p, q = random_table(rng, 11, 0.3), random_table(rng, 8, 0.3, total=0.7)
    rows, cols, vals, modes = nw.nw_plan(p, q)
    G = rng.normal(size=len(rows))
    got = nw._call_exported(p, q, G)
    marginals = nw.nw_backward_marginals(rows, cols, modes, G, 11, 8)
    for a, b in zip(got, (rows, cols, vals, modes) + marginals):
        np.testing.assert_array_equal(a, b)


def test_modules_import_alone_without_numpy():
    code = ("import sys, tavro.metrics, tavro.solvers.northwest as nw; "
            "assert 'numpy' not in sys.modules; assert sorted(nw.__capi__) == "
            "['PROB_EPS', 'nw_backward_marginals', 'nw_plan', 'nw_run']")
    for module in ("tavro.metrics", "tavro.solvers.northwest"):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        subprocess.run([sys.executable, "-c", f"import {module}; " + code], check=True, env=env)
