// Repair of a basis that is feasible for the perturbed marginals but not for
// the true ones.
#pragma once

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

// The northwest corner walk on the true marginals with the perturbation at its
// limit: the residual supply and demand are pairs (true part, part per unit of
// eps) compared lexicographically, so the walk never meets a tie. Gives the
// cells in walk order, their true flows in flows[cell] and their steps in walk
// order.
void lexicographic_northwest(const double *supply, const double *demand,
                             const PerturbationSteps &steps, std::size_t n, std::size_t m,
                             std::vector<std::size_t> &cells, double *flows,
                             std::vector<double> &cell_steps);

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
