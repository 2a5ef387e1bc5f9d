// Repair of a basis that is feasible for the perturbed marginals but not for
// the true ones.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "basis_tree.hpp"
#include "core/interrupt.hpp"

namespace tavro::solvers {

// The perturbation of the marginals per unit of eps: supply row i is raised by
// i + 1, the last demand column by their total. Its flows on any basis are sums
// of integers, exact.
struct PerturbationSteps {
  PerturbationSteps(std::size_t n, std::size_t m);
  std::vector<double> supply, demand;
};

// Row 0 first (the root of the basis tree), then the other rows grouped by the
// column a greedy choice gives them, in column order and by row within a group.
// The rows choose by decreasing regret (second smallest cost minus smallest):
// the cheapest column whose demand not yet taken holds the row's supply, else
// the column with the most left.
std::vector<std::size_t> rows_by_greedy_column(const double *cost, const double *supply,
                                                 const double *demand, std::size_t n,
                                                 std::size_t m);

// The northwest corner walk on the true marginals with the perturbation at its
// limit, over the rows in the order `rows` (a permutation of 0 .. n-1 starting
// with row 0) and the columns in index order: the residual supply and demand
// are pairs (true part, part per unit of eps) compared lexicographically. Gives
// the cells in walk order (a staircase: each shares its row or its column with
// the one before), their true flows in flows[cell] and their steps in walk
// order.
void lexicographic_northwest(const double *supply, const double *demand,
                             const PerturbationSteps &steps, const std::vector<std::size_t> &rows,
                             std::size_t m, std::vector<std::size_t> &cells, double *flows,
                             std::vector<double> &cell_steps);

// Flows within this of zero count as zero: the rounding error of sums of the
// masses, and an accepted imbalance of the marginals, left where it falls.
inline double flow_tolerance(std::size_t n, std::size_t m, double s_sum, double d_sum) {
  return DBL_EPSILON * static_cast<double>(n + m) * std::max(s_sum, d_sum) +
         std::fabs(s_sum - d_sum);
}

enum class Repair { kFeasible, kNoPlan, kTooLong };

// Takes the perturbation down to zero by dual simplex pivots, from a basis that
// is feasible for the perturbed marginals and whose potentials price no cell
// below the pricing threshold. The flow of a basic cell is x0 + eps*x1; as eps
// falls, the first basic cell whose flow would cross zero below -tol (the
// largest -x0/x1, the lowest cell in row-major order among equals) leaves. It
// splits the tree in two, and of the non-basic cells that would raise its flow
// (row on its column's side, column on its row's side) the one with the
// smallest finite reduced cost enters, the first in row-major order among
// equals, which keeps the potentials dual feasible.
// kFeasible: no true flow is below -tol. kNoPlan: no cell can enter (no plan of
// finite cost meets the marginals). kTooLong: the pivots have scanned more than
// `work_limit` cells. `pivots` counts the pivots made; the tree holds the basis.
// `poll` hears Ctrl-C (and throws what its handler raised).
Repair restore_feasibility(BasisTree &tree, const double *cost, const double *supply,
                           const double *demand, const PerturbationSteps &steps, std::size_t n,
                           std::size_t m, double tol, double work_limit, interrupt::Poll &poll,
                           std::size_t &pivots);

}  // namespace tavro::solvers
