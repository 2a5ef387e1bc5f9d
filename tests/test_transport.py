"""Transportation simplex: bit-for-bit agreement with the literal reference,
optimal values against POT, the dual potentials, the edge cases of the solver,
the Python wrapper's conversions and errors, and the export table."""

import ctypes
import subprocess
import sys
import threading
import traceback
from pathlib import Path

import numpy as np
import ot
import pytest
import scipy.optimize
import scipy.sparse

from capsules import capsule_name, capsule_pointer, header_signature
from reference.transport_ref import transport_with_duals as reference_solve
from tavro.solvers import transport
from tavro.solvers.transport import solve_transport

HEADER = Path(__file__).parents[1] / "cpp/modules/solvers/transport/transport.hpp"


def marginal(rng, size, zeros=0.0, integers=False):
    weights = rng.integers(0, 4, size).astype(float) if integers else rng.random(size)
    weights[rng.random(size) < zeros] = 0.0
    if weights.sum() == 0.0:
        weights[rng.integers(size)] = 1.0
    return weights if integers else weights / weights.sum()


def balanced(rng, n, m, zeros=0.0, integers=False):
    """Supply and demand with equal sums (exactly, for integer weights)."""
    supply = marginal(rng, n, zeros, integers)
    demand = marginal(rng, m, zeros, integers)
    if integers:
        demand[-1] += supply.sum() - demand.sum()
        if demand[-1] < 0:
            supply[-1] -= demand[-1]
            demand[-1] = 0.0
    return supply, demand


def degenerate(rng, n, m):
    """Marginals on a grid of eighths, so that partial sums of supply and demand
    often meet and the northwest walk exhausts a row and a column at once."""
    def on_grid(size):
        cuts = np.sort(rng.integers(0, 9, size - 1)) / 8.0
        return np.diff(np.concatenate([[0.0], cuts, [1.0]]))
    return on_grid(n), on_grid(m)


def problem(kind, seed):
    rng = np.random.default_rng(seed)
    n, m = int(rng.integers(1, 9)), int(rng.integers(1, 9))
    if kind == "uniform":
        return rng.random((n, m)), *balanced(rng, n, m)
    if kind == "integer ties":
        return rng.integers(0, 3, (n, m)).astype(float), *balanced(rng, n, m, zeros=0.3)
    if kind == "equal costs":
        return np.full((n, m), 2.5), *balanced(rng, n, m, zeros=0.2)
    if kind == "zero supplies":
        return rng.integers(0, 10, (n, m)).astype(float), *balanced(rng, n, m, zeros=0.5)
    if kind == "integer marginals":
        return rng.integers(-5, 6, (n, m)).astype(float), *balanced(rng, n, m, integers=True)
    if kind == "degenerate":
        return rng.integers(0, 4, (n, m)).astype(float), *degenerate(rng, n, m)
    if kind == "one row":
        return rng.random((1, m)), np.array([1.0]), marginal(rng, m, zeros=0.3)
    if kind == "one column":
        return rng.random((n, 1)), marginal(rng, n, zeros=0.3), np.array([1.0])
    if kind == "larger":
        n, m = int(rng.integers(9, 16)), int(rng.integers(9, 16))
        return rng.integers(0, 20, (n, m)).astype(float), *balanced(rng, n, m, zeros=0.2)
    raise ValueError(kind)


KINDS = ["uniform", "integer ties", "equal costs", "zero supplies", "integer marginals",
         "degenerate", "one row", "one column", "larger"]


def reference(cost, supply, demand):
    n, m = cost.shape
    plan, u, v, basic = reference_solve(cost.ravel().tolist(), list(supply), list(demand), n, m)
    return (np.array(plan).reshape(n, m), np.array(u), np.array(v),
            np.array(basic, dtype=bool).reshape(n, m))


def assert_same_bits(got, expected):
    for name, a, b in zip(("plan", "u", "v"), got, expected):
        assert a.dtype == np.float64 and a.shape == b.shape, name
        assert np.array_equal(a.view(np.int64), b.view(np.int64)), name


@pytest.mark.parametrize("kind", KINDS)
def test_results_are_those_of_the_literal_steps(kind):
    for seed in range(40):
        cost, supply, demand = problem(kind, seed)
        assert_same_bits(solve_transport(cost, supply, demand), reference(cost, supply, demand)[:3])


@pytest.mark.parametrize("kind", ["uniform", "integer ties", "zero supplies", "degenerate",
                                  "larger"])
def test_optimal_value_and_duals(kind):
    for seed in range(20):
        cost, supply, demand = problem(kind, seed)
        plan, u, v = solve_transport(cost, supply, demand)
        basic = reference(cost, supply, demand)[3]
        value = float(np.sum(plan * cost))
        assert value == pytest.approx(ot.emd2(supply, demand, cost), abs=1e-9)
        # Strong duality, and the duals price the basis exactly and no cell below -1e-9.
        assert float(supply @ u + demand @ v) == pytest.approx(value, abs=1e-9)
        assert u[0] == 0.0
        reduced = cost - u[:, None] - v[None, :]
        assert np.allclose(reduced[basic], 0.0, atol=1e-12)
        assert reduced.min() > -1e-9 - 1e-12
        assert np.allclose(plan.sum(axis=1), supply, atol=1e-12)
        assert np.allclose(plan.sum(axis=0), demand, atol=1e-12)


def test_positive_flow_cells_are_priced_at_their_cost():
    rng = np.random.default_rng(7)
    for _ in range(20):
        n, m = rng.integers(2, 12, size=2)
        cost = rng.random((n, m))
        plan, u, v = solve_transport(cost, *balanced(rng, n, m))
        positive = plan > 1e-12
        assert np.allclose((u[:, None] + v[None, :])[positive], cost[positive], atol=1e-12)


@pytest.mark.parametrize("values", [[np.inf], [np.nan], [np.inf, -np.inf, np.nan]])
def test_infinite_and_nan_costs_follow_the_literal_steps(values):
    # Except where +inf costs (and no NaN or -inf one) make a potential of the
    # literal steps infinite: those problems are solved again (tested below).
    rng = np.random.default_rng(3)
    compared = 0
    for _ in range(120):
        n, m = rng.integers(1, 7, size=2)
        cost = rng.integers(0, 4, (n, m)).astype(float)
        value = rng.choice(values)
        cost[rng.random((n, m)) < 0.25] = value
        supply, demand = balanced(rng, n, m, zeros=0.2)
        got = solve_transport(cost, supply, demand)
        with np.errstate(invalid="ignore"):
            expected = reference(cost, supply, demand)[:3]
        if value == np.inf and not np.isfinite(np.concatenate(expected[1:])).all():
            continue
        compared += 1
        for a, b in zip(got, expected):
            assert np.array_equal(a, b, equal_nan=True)
    assert compared >= 50


def finite_optimum(cost, supply, demand):
    """The least cost of a plan over the finite cells (linear programming), inf
    when no plan avoids the +inf cells."""
    n, m = cost.shape
    cells = np.flatnonzero(np.isfinite(cost))
    if cells.size == 0:
        return np.inf
    mass = supply.sum()  # the solver works to 1e-9 absolute: scaled to unit mass
    lines = np.concatenate([cells // m, n + cells % m])
    a_eq = scipy.sparse.coo_matrix((np.ones(2 * cells.size),
                                    (lines, np.tile(np.arange(cells.size), 2))),
                                   shape=(n + m, cells.size))
    best = scipy.optimize.linprog(cost.ravel()[cells], A_eq=a_eq,
                                  b_eq=np.concatenate([supply, demand]) / mass,
                                  bounds=(0, None), method="highs")
    return best.fun * mass if best.status == 0 else np.inf


def assert_feasible(plan, supply, demand):
    mass = supply.sum()
    assert plan.min() >= -1e-15 * mass
    assert np.abs(plan.sum(axis=1) - supply).max() <= 1e-14 * mass
    assert np.abs(plan.sum(axis=0) - demand).max() <= 1e-14 * mass


def assert_optimal_with_finite_duals(cost, supply, demand, plan, u, v, optimum):
    mass = supply.sum()
    finite = np.isfinite(cost)
    assert not plan[~finite].any()
    assert float(np.sum(plan[finite] * cost[finite])) == pytest.approx(optimum, abs=1e-9 * mass)
    # Duals of the finite cells: feasible, complementary slack, of the same value.
    assert u[0] == 0.0 and np.isfinite(u).all() and np.isfinite(v).all()
    reduced = (cost - u[:, None] - v[None, :])[finite]
    assert reduced.min() >= -1e-9
    assert np.abs(reduced[plan[finite] > 0.0]).max() <= 1e-9
    assert float(supply @ u + demand @ v) == pytest.approx(optimum, abs=1e-9 * mass)


@pytest.mark.parametrize("cost, supply, demand, expected", [
    # A +inf cell in the northwest basis made every potential NaN: nothing entered.
    ([[np.inf, 0.0], [np.inf, 0.0], [1.0, 2.0]], [1.0, 1.0, 3.0], [2.0, 3.0],
     [[0.0, 1.0], [0.0, 1.0], [2.0, 1.0]]),
    # The repair of a negative plan found no cell of finite reduced cost to enter.
    ([[0.0, 0.0], [0.0, np.inf]], [2e-9, 2e-9], [3e-9, 1e-9], [[1e-9, 1e-9], [2e-9, 0.0]]),
    # Finite costs whose sums overflow, the same.
    ([[0.0, 0.0], [-1e308, 1e308]], [1e-9, 1e-9], [2e-9, 0.0], [[1e-9, 0.0], [1e-9, 0.0]]),
])
def test_a_plan_of_finite_cost_is_found_where_potentials_are_not_finite(cost, supply, demand,
                                                                       expected):
    plan, u, v = solve_transport(cost, supply, demand)
    assert plan.tolist() == expected
    assert u[0] == 0.0 and not np.isnan(u).any() and not np.isnan(v).any()


@pytest.mark.parametrize("masses", ["unit", "tiny", "integer with zeros"])
@pytest.mark.parametrize("share", [0.1, 0.3, 0.6])
def test_infinite_costs_get_an_optimal_plan_of_finite_cost_where_one_exists(masses, share):
    rng = np.random.default_rng(int(share * 10))
    finite_plans = 0
    for trial in range(60):
        n, m = (int(size) for size in rng.integers(2, 12, size=2))
        if trial % 10 == 0:  # leaves of the basis tree taken off its thread
            n, m = (300, 6) if trial % 20 else (6, 300)
        cost = rng.integers(0, 5, (n, m)).astype(float) if trial % 2 else rng.random((n, m))
        cost[rng.random((n, m)) < share] = np.inf
        supply, demand = balanced(rng, n, m, zeros=0.3, integers=masses != "unit"
                                  and masses != "tiny")
        if masses == "tiny":  # below what the perturbation of the marginals adds up to
            supply, demand = supply * 1e-9, demand * 1e-9
        plan, u, v = solve_transport(cost, supply, demand)
        assert_feasible(plan, supply, demand)
        optimum = finite_optimum(cost, supply, demand)
        if np.isfinite(optimum):
            finite_plans += 1
            assert_optimal_with_finite_duals(cost, supply, demand, plan, u, v, optimum)
        else:  # every plan costs inf
            assert plan[np.isinf(cost)].max() > 0.0
    assert 0 < finite_plans


def test_without_a_finite_plan_the_least_mass_goes_to_infinite_cells():
    # Row 1 has to send its unit over a +inf cell; row 0 need not.
    plan, u, v = solve_transport([[np.inf, 0.0], [np.inf, np.inf]], [1.0, 1.0], [1.0, 1.0])
    assert plan.tolist() == [[0.0, 1.0], [1.0, 0.0]]
    assert u[0] == 0.0


# Sums of the costs overflow: potentials come out infinite, or (seed 2626) the
# pivots go round until the iteration cap with finite ones.
@pytest.mark.parametrize("seed", [0, 1, 2, 3, 2626])
def test_huge_finite_costs_get_an_optimal_plan(seed):
    rng = np.random.default_rng(seed)
    n, m = (int(size) for size in rng.integers(4, 24, size=2))
    cost = rng.choice([-1e308, 1e308, 5e307, 0.0, 1.0, -3e307], size=(n, m))
    supply, demand = rng.random(n), rng.random(m)
    supply, demand = supply / supply.sum(), demand / demand.sum()
    plan, u, v = solve_transport(cost, supply, demand)
    assert_feasible(plan, supply, demand)
    scaled = cost / 2.0 ** 1000  # exact: the optimum of the same plans
    optimum = ot.emd2(supply, demand, scaled, numItermax=10**7)
    assert float(np.sum(plan * scaled)) == pytest.approx(optimum, rel=1e-12, abs=1e-12)


def mid_problem(kind, seed):
    """Problems of 30 to 80 rows or columns: most blocks are skipped by the pricing,
    and pivots move long runs of the basis tree."""
    rng = np.random.default_rng(1000 + seed)
    n, m = (int(size) for size in rng.integers(30, 51, size=2))
    if kind == "uniform":
        return rng.random((n, m)), *balanced(rng, n, m)
    if kind == "integer ties":
        return rng.integers(0, 5, (n, m)).astype(float), *balanced(rng, n, m, zeros=0.3)
    if kind == "degenerate":
        return rng.integers(0, 8, (n, m)).astype(float), *degenerate(rng, n, m)
    if kind == "points on a line":
        x, y = rng.random(n), rng.random(m)
        return (x[:, None] - y[None, :]) ** 2, *balanced(rng, n, m, zeros=0.1)
    if kind == "wide or tall":
        n, m = int(rng.integers(4, 12)), int(rng.integers(60, 81))
        if seed % 2:
            n, m = m, n
        return rng.random((n, m)), *balanced(rng, n, m)
    if kind == "wide ties":  # tied minima past the first 64 cells of a row
        n, m = int(rng.integers(2, 7)), int(rng.integers(65, 150))
        return rng.integers(0, 3, (n, m)).astype(float), *balanced(rng, n, m, zeros=0.2)
    if kind == "largest":
        n, m = (int(size) for size in rng.integers(64, 81, size=2))
        return rng.random((n, m)), *balanced(rng, n, m)
    if kind == "few columns":  # short rows, too many cells to be read at every pricing
        n, m = int(rng.integers(120, 161)), int(rng.integers(9, 17))
        cost = rng.integers(0, 6, (n, m)).astype(float) if seed % 2 else rng.random((n, m))
        return cost, *balanced(rng, n, m, zeros=0.2)
    if kind == "tall or wide":  # most lines are leaves of the basis tree
        m = int(rng.integers(4, 8))
        n = max(4 * m * m, 4096 // m + 1) + int(rng.integers(0, 60))
        if seed >= 4:
            n, m = m, n
        scale = (1.0, 1e3, 1e300)[seed % 3]  # 1e300: potentials beyond the rounding bound
        cost = rng.integers(0, 4, (n, m)) * scale if seed % 2 else rng.random((n, m)) * scale
        return cost, *balanced(rng, n, m, zeros=0.2)
    raise ValueError(kind)


MID_CASES = [(kind, seed) for kind, count in (("uniform", 6), ("integer ties", 6),
                                              ("degenerate", 6), ("points on a line", 6),
                                              ("wide or tall", 6), ("wide ties", 4),
                                              ("largest", 2),
                                              ("few columns", 4), ("tall or wide", 8))
             for seed in range(count)]


@pytest.mark.parametrize("kind, seed", MID_CASES)
def test_mid_size_results_are_those_of_the_literal_steps(kind, seed):
    cost, supply, demand = mid_problem(kind, seed)
    assert_same_bits(solve_transport(cost, supply, demand), reference(cost, supply, demand)[:3])


@pytest.mark.parametrize("shape", ["grid", "one line"])
@pytest.mark.parametrize("kind", ["negative", "nan", "infinite"])
def test_odd_marginals_follow_the_literal_steps(kind, shape):
    # Negative flows meet the ratio test's rule that a negative theta is replaced;
    # NaN and infinite ones (the balance test lets them through) reach every flow.
    # A single row or column has one basis, which is solved without pivots.
    rng = np.random.default_rng(17)
    for _ in range(25):
        n, m = (int(size) for size in rng.integers(2, 14, size=2))
        if shape == "one line":
            n, m = (1, m) if rng.random() < 0.5 else (n, 1)
        cost = rng.integers(0, 6, (n, m)).astype(float)
        supply, demand = balanced(rng, n, m)
        i, j = rng.integers(n), rng.integers(m)
        if kind == "negative":
            supply[i] -= 0.5
            demand[j] -= 0.5
        elif kind == "nan":
            supply[i] = np.nan
        else:
            supply[i] = demand[j] = np.inf
        got = solve_transport(cost, supply, demand)
        with np.errstate(invalid="ignore"):
            expected = reference(cost, supply, demand)[:3]
        for a, b in zip(got, expected):
            assert np.array_equal(a, b, equal_nan=True)


def distance_problem(kind, seed):
    """Distances between random points of the unit square: v varies widely
    within a block of columns, so after some hundred pivots the pricing orders
    the columns by v. Rounded distances tie often."""
    rng = np.random.default_rng(2000 + seed)
    n, m = (40, 90) if kind == "sparse, wide" else (64, 64)
    points, targets = rng.random((n, 2)), rng.random((m, 2))
    cost = np.sqrt(((points[:, None, :] - targets[None, :, :]) ** 2).sum(axis=2))
    if kind == "rounded":
        cost = np.round(cost * 10.0)
    zeros = 0.4 if kind.startswith("sparse") else 0.0
    return cost, *balanced(rng, n, m, zeros=zeros)


@pytest.mark.parametrize("kind, seed", [("plain", 0), ("plain", 1), ("sparse", 0),
                                        ("rounded", 0), ("rounded", 1), ("sparse, wide", 0)])
def test_distance_costs_follow_the_literal_steps(kind, seed):
    cost, supply, demand = distance_problem(kind, seed)
    assert_same_bits(solve_transport(cost, supply, demand), reference(cost, supply, demand)[:3])


def test_large_problem_reaches_the_optimum():
    rng = np.random.default_rng(11)
    cost = rng.random((60, 45))
    supply, demand = balanced(rng, 60, 45)
    plan, u, v = solve_transport(cost, supply, demand)
    assert float(np.sum(plan * cost)) == pytest.approx(ot.emd2(supply, demand, cost), abs=1e-9)
    assert float(supply @ u + demand @ v) == pytest.approx(float(np.sum(plan * cost)), abs=1e-9)


def tree_path_potentials(cost, cells):
    """u and v set along the tree of the given basic cells from u[0] = 0, each
    from its neighbour nearer to row 0, as the literal sweeps set them."""
    n, m = cost.shape
    u, v = np.zeros(n), np.zeros(m)
    rows = [[] for _ in range(n)]
    columns = [[] for _ in range(m)]
    for i, j in cells:
        rows[i].append(j)
        columns[j].append(i)
    seen_rows, seen_columns, stack = {0}, set(), [("row", 0)]
    while stack:
        side, k = stack.pop()
        if side == "row":
            for j in rows[k]:
                if j not in seen_columns:
                    seen_columns.add(j)
                    v[j] = cost[k, j] - u[k]
                    stack.append(("column", j))
        else:
            for i in columns[k]:
                if i not in seen_rows:
                    seen_rows.add(i)
                    u[i] = cost[i, k] - v[k]
                    stack.append(("row", i))
    assert len(seen_rows) == n and len(seen_columns) == m
    return u, v


@pytest.mark.parametrize("n, m", [(3000, 30), (30, 3000), (3000, 5), (5, 3000)])
def test_large_subtrees_get_the_potentials_of_their_tree_paths(n, m):
    # Pivots re-root subtrees of thousands of nodes, whose potentials are set in
    # two walks at once; on the longer shapes most rows (columns) are leaves
    # kept off the tree's thread, whose potentials are set at the end.
    rng = np.random.default_rng(5)
    cost = rng.random((n, m))
    supply, demand = balanced(rng, n, m)
    plan, u, v = solve_transport(cost, supply, demand)
    cells = np.argwhere(plan > 0.0)
    assert len(cells) == n + m - 1  # no degenerate basic cell: the plan shows the basis
    expected_u, expected_v = tree_path_potentials(cost, cells)
    assert np.array_equal(u, expected_u) and np.array_equal(v, expected_v)
    assert float(np.sum(plan * cost)) == pytest.approx(ot.emd2(supply, demand, cost), abs=1e-9)
    assert (cost - u[:, None] - v[None, :]).min() >= -1e-9


def gaussian_bins(size, mean, sd):
    h = np.exp(-(np.arange(size) - mean) ** 2 / (2.0 * sd * sd))
    return h / h.sum()


def perturbation_sized(kind):
    """Problems whose masses are no larger than the perturbation of the
    marginals adds up to: the basis it finds is infeasible for the true ones."""
    if kind.startswith("gaussian bins"):
        # Narrow bins on a line, moved by 20 and widened: most masses are tiny.
        x, y = np.arange(100.0), np.arange(120.0)
        cost = np.abs(x[:, None] - y[None, :])
        supply, demand = gaussian_bins(100, 60, 1), gaussian_bins(120, 80, 2)
        if kind.endswith("transposed"):
            return cost.T.copy(), demand, supply
        return cost, supply, demand
    rng = np.random.default_rng({"square": 3, "tall": 0, "very tall": 1, "integer ties": 0}[kind])
    n, m = {"square": (224, 224), "tall": (400, 40), "very tall": (3000, 10),
            "integer ties": (300, 300)}[kind]
    if kind == "integer ties":
        return rng.integers(0, 5, (n, m)).astype(float), *balanced(rng, n, m, zeros=0.3)
    return rng.random((n, m)), *balanced(rng, n, m)


@pytest.mark.parametrize("kind", ["square", "tall", "very tall", "integer ties",
                                  "gaussian bins", "gaussian bins transposed"])
def test_plans_are_feasible_and_optimal_whatever_the_perturbation_adds_up_to(kind):
    cost, supply, demand = perturbation_sized(kind)
    plan, u, v = solve_transport(cost, supply, demand)
    assert plan.min() >= -1e-15
    assert np.abs(plan.sum(axis=1) - supply).max() <= 1e-15
    assert np.abs(plan.sum(axis=0) - demand).max() <= 1e-15
    value = float(np.sum(plan * cost))
    optimum = ot.emd2(supply, demand, cost, numItermax=10**7)
    assert value == pytest.approx(optimum, rel=1e-12)
    # Dual feasible, complementary slack with the plan, and of the same value.
    reduced = cost - u[:, None] - v[None, :]
    assert u[0] == 0.0 and reduced.min() >= -1e-9
    assert np.abs(reduced[plan > 0.0]).max() <= 1e-12 * max(1.0, np.abs(cost).max())
    assert float(supply @ u + demand @ v) == pytest.approx(value, rel=1e-12)


def test_example_two_by_two():
    plan, u, v = solve_transport([[0.0, 1.0], [1.0, 0.0]], [0.5, 0.5], [0.5, 0.5])
    assert plan.dtype == np.float64 and plan.shape == (2, 2)
    assert np.array_equal(plan.sum(axis=0), [0.5, 0.5])
    assert np.array_equal(plan.sum(axis=1), [0.5, 0.5])
    assert u.shape == (2,) and u[0] == 0.0 and v.shape == (2,)
    assert np.array_equal(plan, [[0.5, 0.0], [0.0, 0.5]])


def test_one_by_one():
    plan, u, v = solve_transport([[3.5]], [2.0], [2.0])
    assert plan.tolist() == [[2.0]] and u.tolist() == [0.0] and v.tolist() == [3.5]


def test_one_row_takes_the_demands_in_order():
    cost = np.array([[4.0, 1.0, 3.0, 2.0]])
    demand = np.array([0.1, 0.2, 0.3, 0.4])
    plan, u, v = solve_transport(cost, [1.0], demand)
    expected_last = 1.0 - 0.1 - 0.2 - 0.3
    assert plan.tolist() == [[0.1, 0.2, 0.3, expected_last]]
    assert u.tolist() == [0.0] and v.tolist() == cost[0].tolist()


def test_one_column_takes_the_supplies_entry_for_entry():
    cost = np.array([[4.0], [1.0], [3.0]])
    supply = np.array([0.2, 0.3, 0.5])
    plan, u, v = solve_transport(cost, supply, [1.0])
    assert plan[:, 0].tolist() == supply.tolist()
    assert v.tolist() == [4.0] and u.tolist() == [0.0, 1.0 - 4.0, 3.0 - 4.0]


def test_optimal_northwest_basis_is_kept():
    cost = np.array([[0.0, 5.0, 5.0], [5.0, 0.0, 5.0], [5.0, 5.0, 0.0]])
    plan, u, v = solve_transport(cost, [0.2, 0.3, 0.5], [0.2, 0.3, 0.5])
    assert np.array_equal(plan, np.diag([0.2, 0.3, 0.5]))


def test_small_imbalance_is_accepted_and_true_marginals_used():
    plan, _, _ = solve_transport([[1.0, 2.0]], [1.0], [0.5, 0.5000005])
    assert plan.tolist() == [[0.5, 0.5]]


@pytest.mark.parametrize("cost, supply, demand", [
    ([[1.0, 2.0]], [1.0], [1.0000005, 0.0]),        # the row's remainder falls below zero
    ([[1.0, 2.0, 0.5]], [1.0], [-0.25, 1.0, 0.25]),
    ([[1.0], [2.0]], [1.25, -0.25], [1.0]),
    ([[-0.0, np.nan, np.inf]], [1.0], [0.5, 0.25, 0.25]),
    ([[np.nan], [-np.inf], [-0.0]], [0.5, 0.25, 0.25], [1.0]),
])
def test_one_line_edge_cases_follow_the_literal_steps(cost, supply, demand):
    cost, supply, demand = (np.array(x, dtype=float) for x in (cost, supply, demand))
    with np.errstate(invalid="ignore"):
        expected = reference(cost, supply, demand)[:3]
    assert_same_bits(solve_transport(cost, supply, demand), expected)


@pytest.mark.parametrize("cost, supply, demand", [
    (np.zeros((0, 3)), [], [1, 1, 1]),
    (np.zeros((2, 0)), [1, 1], []),
    (np.zeros((0, 0)), [], []),
])
def test_empty_marginals(cost, supply, demand):
    with pytest.raises(ValueError, match=r"^transport: empty marginals$"):
        solve_transport(cost, supply, demand)


@pytest.mark.parametrize("supply, demand, message", [
    ([1.0], [1.0, 2e-06], "transport: unbalanced marginals (supply=1.0, demand=1.000002)"),
    ([0.1, 0.2], [0.5, 0.5],
     "transport: unbalanced marginals (supply=0.30000000000000004, demand=1.0)"),
    ([1e300, 1e300], [1.0, 2.0], "transport: unbalanced marginals (supply=2e+300, demand=3.0)"),
    ([np.inf, 1.0], [1.0, 1.0], "transport: unbalanced marginals (supply=inf, demand=2.0)"),
])
def test_unbalanced_message_writes_the_sums_as_python_does(supply, demand, message):
    cost = np.ones((len(supply), len(demand)))
    with pytest.raises(ValueError) as info:
        solve_transport(cost, supply, demand)
    assert str(info.value) == message


def test_nan_balance_difference_does_not_raise():
    plan, u, v = solve_transport(np.ones((2, 2)), [np.nan, 1.0], [1.0, 1.0])
    expected = reference(np.ones((2, 2)), [np.nan, 1.0], [1.0, 1.0])
    for a, b in zip((plan, u, v), expected):
        assert np.array_equal(a, b, equal_nan=True)


def test_errors_carry_traceback_entries_of_the_native_functions():
    with pytest.raises(ValueError) as info:
        solve_transport(np.zeros((0, 2)), [], [1.0, 1.0])
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["tavro.solvers.transport.solve_transport",
                          "tavro.solvers.transport.transport_with_duals"]


def test_inputs_are_converted_like_numpy_float64_arrays():
    rng = np.random.default_rng(5)
    cost = rng.integers(0, 9, (5, 4))
    supply, demand = balanced(rng, 5, 4, integers=True)
    expected = solve_transport(cost.astype(float), supply, demand)
    variants = [
        (cost.tolist(), supply.astype(int).tolist(), demand.astype(int).tolist()),
        (np.asfortranarray(cost), supply.astype(np.float32), tuple(demand)),
        (cost.astype(float)[:, ::-1][:, ::-1], supply[::-1][::-1], demand.astype(">f8")),
    ]
    for args in variants:
        assert_same_bits(solve_transport(*args), expected)


@pytest.mark.parametrize("args, message", [
    # Longer marginals were cut to the cost's sides: a different problem was solved.
    ((np.ones((3, 3)), [0.25] * 4, [0.25] * 4),
     "transport: supply must have shape (3,) for cost2d of shape (3, 3), got (4,)"),
    (([[1.0, 2.0], [3.0, 1.0]], [1.0, 2.0], [1.0, 1.0, 1.0]),
     "transport: demand must have shape (2,) for cost2d of shape (2, 2), got (3,)"),
    (([[1.0, 2.0]], [], [1.0, 2.0]),
     "transport: supply must have shape (1,) for cost2d of shape (1, 2), got (0,)"),
    (([[1.0, 2.0]], [1.0], [1.0]),
     "transport: demand must have shape (2,) for cost2d of shape (1, 2), got (1,)"),
    ((np.ones((2, 2)), [[1.0, 2.0], [3.0, 4.0]], [1.0, 1.0]),
     "transport: supply must have shape (2,) for cost2d of shape (2, 2), got (2, 2)"),
    (([1.0, 2.0], [1.0], [1.0, 2.0]), "transport: cost2d must be two-dimensional, got shape (2,)"),
    ((np.ones((2, 2, 2)), [1.0, 1.0], [1.0, 1.0]),
     "transport: cost2d must be two-dimensional, got shape (2, 2, 2)"),
])
def test_shapes_that_do_not_match_are_refused(args, message):
    with pytest.raises(ValueError) as info:
        solve_transport(*args)
    assert str(info.value) == message


def test_inputs_numpy_cannot_convert_raise_its_error():
    with pytest.raises(ValueError, match="could not convert"):
        solve_transport([["a", "b"]], [1.0], [1.0, 1.0])


def test_arguments_by_keyword_and_their_count():
    plan, _, _ = solve_transport(demand=[1.0], supply=[1.0], cost2d=[[2.0]])
    assert plan.tolist() == [[1.0]]
    for call in (lambda: solve_transport([[1.0]], [1.0]),
                 lambda: solve_transport([[1.0]], [1.0], [1.0], [1.0]),
                 lambda: solve_transport([[1.0]], [1.0], [1.0], supply=[1.0]),
                 lambda: solve_transport([[1.0]], [1.0], demand=[1.0], weights=[1.0])):
        with pytest.raises(TypeError):
            call()


def test_docstrings():
    assert transport.__doc__ == (
        "Balanced transportation problem via the transportation (MODI) simplex.\n"
        "\n"
        "Solves ``min <cost, x>`` s.t. row sums == supply, col sums == demand, x >= 0,\n"
        "returning the optimal plan and the dual potentials ``(u, v)`` with\n"
        "``u_i + v_j == cost_ij`` on the optimal basis. The duals are the shadow prices\n"
        "``d(obj)/d(supply_i)`` and ``d(obj)/d(demand_j)`` used by the sum\u00d7sum\n"
        "subgradient in DRU/MORV queries.\n"
        "\n"
        "The right-hand side is perturbed by tiny distinct amounts to guarantee a\n"
        "non-degenerate basic feasible solution (so the simplex strictly improves each\n"
        "pivot and terminates); the duals depend only on costs + optimal basis, and the\n"
        "returned plan is recomputed exactly on that basis with the true supply/demand.\n")
    assert solve_transport.__doc__ == (
        "solve_transport(cost2d, supply, demand)\n\n"
        "Return (plan, u, v) for a balanced transportation problem.\n\n"
        "Parameters are array-likes; ``cost2d`` is shape (n, m).")


def test_export_table_holds_the_native_function_under_its_signature():
    signature = header_signature(HEADER, "transport_with_duals")
    assert signature.startswith("int transport_with_duals(")
    assert list(transport.__capi__) == ["transport_with_duals"]
    assert capsule_name(transport.__capi__["transport_with_duals"]) == signature
    assert not hasattr(transport, "_TOL")


def test_start_up_publishes_table_then_function_without_importing_numpy():
    script = ("import sys, tavro.solvers.transport as t\n"
              "names = list(vars(t))\n"
              "assert 'numpy' not in sys.modules\n"
              "assert names.index('__capi__') < names.index('solve_transport')\n")
    subprocess.run([sys.executable, "-c", script], check=True)


def native_solver(with_lock):
    """transport_with_duals called through ctypes; CFUNCTYPE releases the lock."""
    double_p = ctypes.POINTER(ctypes.c_double)
    factory = ctypes.PYFUNCTYPE if with_lock else ctypes.CFUNCTYPE
    prototype = factory(ctypes.c_int, double_p, double_p, double_p, ctypes.c_size_t,
                        ctypes.c_size_t, double_p, double_p, double_p)
    function = prototype(capsule_pointer(transport.__capi__["transport_with_duals"]))

    def solve(cost, supply, demand, outputs=None):
        cost, supply, demand = (np.ascontiguousarray(a, dtype=np.float64)
                                for a in (cost, supply, demand))
        n, m = cost.shape
        plan, u, v = outputs or (np.empty((n, m)), np.empty(n), np.empty(m))
        pointer = lambda a: a.ctypes.data_as(double_p)  # noqa: E731
        status = function(pointer(cost), pointer(supply), pointer(demand), n, m,
                          pointer(plan), pointer(u), pointer(v))
        return status, (plan, u, v)
    return solve


def test_native_function_runs_without_the_lock_from_several_threads():
    solve = native_solver(with_lock=False)
    problems = [problem("larger", seed) for seed in range(8)]
    problems += [perturbation_sized(kind) for kind in ("square", "gaussian bins")]
    problems.append((np.array([[np.inf, 0.0], [np.inf, 0.0], [1.0, 2.0]]),  # cost pairs
                     np.array([1.0, 1.0, 3.0]), np.array([2.0, 3.0])))
    expected = [solve_transport(*p) for p in problems]
    failures = []

    def work():
        for _ in range(5):
            for p, want in zip(problems, expected):
                status, got = solve(*p)
                if status != 0 or not all(np.array_equal(a, b) for a, b in zip(got, want)):
                    failures.append(p)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures


@pytest.mark.parametrize("with_lock", [True, False])
def test_native_failure_sets_the_error_and_leaves_the_outputs(with_lock):
    solve = native_solver(with_lock)
    outputs = (np.full((1, 2), -7.0), np.full(1, -7.0), np.full(2, -7.0))
    # With the lock ctypes raises the error set; without it the function takes the
    # lock to set the error, and ctypes finds it pending after the call.
    with pytest.raises(ValueError if with_lock else SystemError) as info:
        solve(np.ones((1, 2)), [1.0], [1.0, 3.0], outputs)
    error = info.value if with_lock else info.value.__cause__
    assert str(error) == "transport: unbalanced marginals (supply=1.0, demand=4.0)"
    assert all((a == -7.0).all() for a in outputs)
