#include "feasibility.hpp"

#include <limits>
#include <vector>

namespace tavro::solvers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The non-basic cell with the smallest finite reduced cost among the rows whose
// flag in `inside` is `rows_in` and the columns whose flag is not, the first in
// row-major order among equals; kNone if there is none.
std::size_t cheapest_crossing(const double *cost, const double *potentials, std::size_t n,
                              std::size_t m, const std::vector<unsigned char> &inside,
                              unsigned char rows_in, std::vector<std::size_t> &columns,
                              double &work) {
  const double *u = potentials, *v = potentials + n;
  columns.clear();
  for (std::size_t j = 0; j < m; ++j) {
    if (inside[n + j] != rows_in) columns.push_back(j);
  }
  double best = kInf;
  std::size_t found = BasisTree::kNone;
  for (std::size_t i = 0; i < n; ++i) {
    if (inside[i] != rows_in) continue;
    work += static_cast<double>(columns.size());
    const double *row = cost + i * m;
    for (const std::size_t j : columns) {
      const double rc = (row[j] - u[i]) - v[j];
      if (rc < best) {
        best = rc;
        found = i * m + j;
      }
    }
  }
  return found;
}

}  // namespace

PerturbationSteps::PerturbationSteps(std::size_t n, std::size_t m) : supply(n), demand(m, 0.0) {
  double added = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    supply[i] = static_cast<double>(i + 1);
    added += supply[i];
  }
  demand[m - 1] = added;
}

Repair restore_feasibility(BasisTree &tree, const double *cost, const double *supply,
                           const double *demand, const PerturbationSteps &steps, std::size_t n,
                           std::size_t m, double tol, double work_limit, interrupt::Poll &poll,
                           std::size_t &pivots) {
  const std::size_t nodes = n + m;
  std::vector<double> flow(nodes), step(nodes), excess(nodes);
  std::vector<unsigned char> inside(nodes);
  std::vector<std::size_t> columns;
  columns.reserve(m);
  double work = 0.0;
  for (pivots = 0;; ++pivots) {
    // Flows recomputed from the marginals, so that no rounding accumulates.
    tree.flows_for(supply, demand, flow.data(), excess.data());
    tree.flows_for(steps.supply.data(), steps.demand.data(), step.data(), excess.data());
    std::size_t node = BasisTree::kNone;
    double node_crossing = 0.0;
    for (std::size_t k = 1; k < nodes; ++k) {
      if (!(flow[k] < -tol)) continue;
      const double crossing = step[k] > 0.0 ? -flow[k] / step[k] : kInf;
      if (node == BasisTree::kNone || crossing > node_crossing ||
          (crossing == node_crossing && tree.parent_cell(k) < tree.parent_cell(node))) {
        node = k;
        node_crossing = crossing;
      }
    }
    if (node == BasisTree::kNone) return Repair::kFeasible;
    work += static_cast<double>(nodes);
    if (work > work_limit) return Repair::kTooLong;
    poll(nodes + n * m / 4);  // the cut's cells are at most a quarter of all
    // Raising the leaving cell's flow takes a cell from its column's side of the
    // cut to its row's side. The subtree of `node` is one side: the row's side
    // if node is the row.
    tree.mark_subtree(node, inside);
    const std::size_t enter = cheapest_crossing(cost, tree.potentials(), n, m, inside,
                                                node < n ? 0 : 1, columns, work);
    if (enter == BasisTree::kNone || !tree.find_loop(enter / m, enter % m)) return Repair::kNoPlan;
    const std::size_t position = tree.loop_position(node);
    if (position == 0 || position % 2 == 1) return Repair::kNoPlan;  // cannot happen
    tree.exchange_at(position, -flow[node], cost);
  }
}

}  // namespace tavro::solvers
