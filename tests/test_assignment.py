"""Rectangular assignment: bit-for-bit agreement with the literal reference,
optimal values against scipy, the pair order, rows that cannot be matched, the
Python wrapper's conversions and errors, and the export table."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment

from capsules import capsule_name, header_signature
from reference.assignment_ref import assignment_min as reference_solve
from tavro.solvers import assignment
from tavro.solvers.assignment import solve_assignment

HEADER = Path(__file__).parents[1] / "cpp/modules/solvers/assignment/assignment.hpp"


def matrix(kind, seed):
    rng = np.random.default_rng(seed)
    n, m = int(rng.integers(1, 10)), int(rng.integers(1, 10))
    if kind == "uniform":
        return rng.random((n, m))
    if kind == "integer ties":
        return rng.integers(0, 3, (n, m)).astype(float)
    if kind == "equal costs":
        return np.full((n, m), -1.5)
    if kind == "negative":
        return rng.normal(size=(n, m)) * 1e3
    if kind == "tall":
        return rng.integers(0, 5, (m + int(rng.integers(1, 6)), m)).astype(float)
    if kind == "wide":
        return rng.integers(0, 5, (n, n + int(rng.integers(1, 6)))).astype(float)
    # Rows of 16 or more columns are scanned four columns at a time.
    n, m = int(rng.integers(12, 40)), int(rng.integers(12, 40))
    if kind == "larger ties":
        return rng.integers(0, 50, (n, m)).astype(float)
    if kind == "larger uniform":
        return rng.random((n, m))
    if kind == "larger negative":
        return rng.normal(size=(n, m)) * 1e3
    raise ValueError(kind)


KINDS = ["uniform", "integer ties", "equal costs", "negative", "tall", "wide", "larger ties",
         "larger uniform", "larger negative"]


def reference(cost):
    n, m = cost.shape
    return reference_solve(cost.ravel().tolist(), n, m)


@pytest.mark.parametrize("kind", KINDS)
def test_results_are_those_of_the_literal_steps(kind):
    for seed in range(40):
        cost = matrix(kind, seed)
        row_ind, col_ind = solve_assignment(cost)
        assert row_ind.dtype == np.int64 and col_ind.dtype == np.int64
        assert (row_ind.tolist(), col_ind.tolist()) == reference(cost)


@pytest.mark.parametrize("kind", KINDS)
def test_optimal_value_and_pair_order(kind):
    for seed in range(40, 60):
        cost = matrix(kind, seed)
        n, m = cost.shape
        row_ind, col_ind = solve_assignment(cost)
        assert len(row_ind) == len(col_ind) == min(n, m)
        assert len(set(row_ind)) == len(set(col_ind)) == min(n, m)
        # Row order when n <= m, column order (rows unsorted) when n > m.
        assert (row_ind if n <= m else col_ind).tolist() == list(range(min(n, m)))
        rows, cols = linear_sum_assignment(cost)
        best = cost[rows, cols].sum()
        assert cost[row_ind, col_ind].sum() == pytest.approx(best, rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("cost, rows, cols", [
    ([[7.0]], [0], [0]),
    ([[3, 1, 2]], [0], [1]),
    ([[4, 1], [2, 5], [9, 9]], [1, 0], [0, 1]),
    ([[1, 1], [0, 0]], [0, 1], [0, 1]),
    (np.full((3, 5), 2.0), [0, 1, 2], [0, 1, 2]),
    (np.full((4, 4), 0.0), [0, 1, 2, 3], [0, 1, 2, 3]),
    ([[3], [1], [2]], [1], [0]),
])
def test_examples(cost, rows, cols):
    row_ind, col_ind = solve_assignment(cost)
    assert row_ind.tolist() == rows and col_ind.tolist() == cols
    assert row_ind.dtype == np.int64 and col_ind.dtype == np.int64


@pytest.mark.parametrize("shape", [(0, 0), (0, 3), (3, 0)])
def test_empty_sides_give_empty_arrays(shape):
    row_ind, col_ind = solve_assignment(np.zeros(shape))
    assert row_ind.shape == col_ind.shape == (0,)
    assert row_ind.dtype == col_ind.dtype == np.int64


@pytest.mark.parametrize("cost", [
    [[np.inf, np.inf]],                            # a row of +inf
    [[np.nan, np.nan, np.nan], [0.0, 1.0, 2.0]],   # a row of NaN
    [[np.inf, 1.0], [np.nan, 2.0]],                # both rows can use column 1 only
    [[1.0, np.inf], [2.0, np.inf], [3.0, np.inf]], # a column of +inf, n > m
    [[100.0, np.inf], [100.0, np.inf]],            # the limit test alone would match an inf cell
    [[100.0] + [np.inf] * 17] * 2,                 # the same, scanned four columns at a time
])
def test_no_complete_matching_raises(cost):
    assert len(reference(np.array(cost))[0]) < min(np.shape(cost))
    with pytest.raises(ValueError, match="^assignment: cost matrix is infeasible"):
        solve_assignment(cost)


def test_infinite_nan_and_huge_costs_follow_the_literal_steps():
    # The reference leaves a row unmatched exactly when the native solver does;
    # a short result is refused, a complete one must be the reference's.
    rng = np.random.default_rng(9)
    values = [0.0, 1.0, 3.0, 100.0, -5.0, 1e17, 5e17, 2e18, np.inf, -np.inf, np.nan]
    refused = 0
    for trial in range(600):
        # Short rows are scanned one column at a time, rows of 16 or more four at a time.
        n, m = rng.integers(1, 8, size=2) if trial % 3 else rng.integers(14, 22, size=2)
        cost = rng.choice(rng.choice(values, size=5), size=(n, m))
        expected = reference(cost)
        if len(expected[0]) < min(n, m):
            refused += 1
            with pytest.raises(ValueError):
                solve_assignment(cost)
        else:
            row_ind, col_ind = solve_assignment(cost)
            assert (row_ind.tolist(), col_ind.tolist()) == expected
    assert 0 < refused < 600


@pytest.mark.parametrize("cost", [
    [[1e18]],
    [[2e18, 3e18], [3e18, 2e18]],
    [[1e18, 2e18], [3e18, 1e19]],
    [[2e18, 0.0], [3e18, 2e17]],                   # searches starting at 1e18 fail on it
    [[1e300, -1e300, 0.0], [5e307, 1e308, -1e308]],
    [[1e19] * 17, [2e19] + [3e19] * 16],           # scanned four columns at a time
])
def test_huge_finite_costs_are_costs(cost):
    row_ind, col_ind = solve_assignment(cost)
    cost = np.array(cost)
    expected_rows, expected_cols = linear_sum_assignment(cost)
    assert cost[row_ind, col_ind].sum() == cost[expected_rows, expected_cols].sum()
    assert (row_ind.tolist(), col_ind.tolist()) == reference(cost)


def test_infinite_cells_mixed_with_huge_finite_costs():
    # Searches that end on +inf cells leave `way` entries behind; a later row's
    # search must follow only the paths it reached itself.
    cost = np.array([
        [np.inf, np.inf, np.inf, 128, np.inf, np.inf, 128, -1e17],
        [np.inf, 2e18, np.inf, -1e17, np.inf, np.inf, np.inf, np.inf],
        [-1e17, 5e17, np.inf, 5e17, np.inf, np.inf, np.inf, np.inf],
        [2e18, 5e17, np.inf, 2e18, 9.9e17, 5e17, np.inf, np.inf],
        [5e17, 3, 128, 3, np.inf, np.inf, np.inf, np.inf],
        [np.inf, 5e17, np.inf, np.inf, 2e18, 3, np.inf, np.inf],
        [np.inf, np.inf, np.inf, np.inf, np.inf, np.inf, np.inf, 9.9e17],
    ])
    row_ind, col_ind = solve_assignment(cost)
    assert (row_ind.tolist(), col_ind.tolist()) == reference(cost)
    expected_rows, expected_cols = linear_sum_assignment(cost)
    assert cost[row_ind, col_ind].sum() == cost[expected_rows, expected_cols].sum()
    stale = cost.copy()
    stale[6, 7] = np.inf  # row 6 and row 0 both need column 7
    with pytest.raises(ValueError, match="^assignment: cost matrix is infeasible"):
        solve_assignment(stale)


def test_inputs_are_converted_like_numpy_float64_arrays():
    cost = np.random.default_rng(2).integers(0, 9, (6, 4))
    expected = [a.tolist() for a in solve_assignment(cost.astype(float))]
    for variant in (cost.tolist(), np.asfortranarray(cost), cost.astype(np.float32),
                    cost.astype(">f8"), cost.T.copy().T, tuple(map(tuple, cost))):
        assert [a.tolist() for a in solve_assignment(variant)] == expected


@pytest.mark.parametrize("cost, message", [
    ([1.0, 2.0], "assignment: cost2d must be two-dimensional, got shape (2,)"),
    (5.0, "assignment: cost2d must be two-dimensional, got shape (1,)"),  # as numpy converts it
    (np.ones((2, 2, 2)), "assignment: cost2d must be two-dimensional, got shape (2, 2, 2)"),
    ([["a", "b"]], "could not convert"),  # numpy's own error
])
def test_bad_inputs_raise_value_errors(cost, message):
    with pytest.raises(ValueError) as info:
        solve_assignment(cost)
    assert message in str(info.value)


def test_arguments_by_keyword_and_their_count():
    assert [a.tolist() for a in solve_assignment(cost2d=[[2.0, 1.0]])] == [[0], [1]]
    for call in (lambda: solve_assignment(),
                 lambda: solve_assignment([[1.0]], [[1.0]]),
                 lambda: solve_assignment([[1.0]], cost2d=[[1.0]]),
                 lambda: solve_assignment(costs=[[1.0]])):
        with pytest.raises(TypeError):
            call()


def test_docstrings():
    assert assignment.__doc__ == (
        "Rectangular linear-sum assignment (Kuhn-Munkres / Hungarian), O(k^3).\n"
        "\n"
        "Matches the smaller side fully and minimizes total cost. The MORV\n"
        "product-vs-product handler negates its score matrix to turn the max-weight\n"
        "matching into a min-cost one.\n")
    assert solve_assignment.__doc__ == (
        "solve_assignment(cost2d)\n\n"
        "Return (row_ind, col_ind) minimizing total assignment cost.")


def test_export_table_holds_the_native_function_under_its_signature():
    signature = header_signature(HEADER, "assignment_min")
    assert signature.startswith("void assignment_min(")
    assert list(assignment.__capi__) == ["assignment_min"]
    assert capsule_name(assignment.__capi__["assignment_min"]) == signature
    assert not hasattr(assignment, "_INF")


def test_start_up_publishes_table_then_function_without_importing_numpy():
    script = ("import sys, tavro.solvers.assignment as a\n"
              "names = list(vars(a))\n"
              "assert 'numpy' not in sys.modules\n"
              "assert names.index('__capi__') < names.index('solve_assignment')\n")
    subprocess.run([sys.executable, "-c", script], check=True)
