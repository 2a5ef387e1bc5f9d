#include "feasibility.hpp"

#include <limits>
#include <vector>

namespace tavro::solvers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

PerturbationSteps::PerturbationSteps(std::size_t n, std::size_t m) : supply(n), demand(m, 0.0) {
  double added = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    supply[i] = static_cast<double>(i + 1);
    added += supply[i];
  }
  demand[m - 1] = added;
}

void lexicographic_northwest(const double *supply, const double *demand,
                             const PerturbationSteps &steps, std::size_t n, std::size_t m,
                             std::vector<std::size_t> &cells, double *flows,
                             std::vector<double> &cell_steps) {
  std::vector<double> s0(supply, supply + n), s1(steps.supply);
  std::vector<double> d0(demand, demand + m), d1(steps.demand);
  cells.clear();
  cell_steps.clear();
  std::size_t i = 0, j = 0;
  for (;;) {
    const std::size_t cell = i * m + j;
    const bool row_ends = s0[i] < d0[j] || (s0[i] == d0[j] && s1[i] <= d1[j]);
    const double f0 = row_ends ? s0[i] : d0[j], f1 = row_ends ? s1[i] : d1[j];
    flows[cell] = f0;
    cells.push_back(cell);
    cell_steps.push_back(f1);
    s0[i] -= f0;
    s1[i] -= f1;
    d0[j] -= f0;
    d1[j] -= f1;
    if (i == n - 1) {
      if (j == m - 1) break;
      ++j;
    } else if (row_ends || j == m - 1) {
      ++i;
    } else {
      ++j;
    }
  }
}

Repair restore_feasibility(BasisTree &tree, const double *cost, const double *supply,
                           const double *demand, const PerturbationSteps &steps, std::size_t n,
                           std::size_t m, double tol, double work_limit, interrupt::Poll &poll,
                           std::size_t &pivots) {
  const std::size_t nodes = n + m;
  std::vector<double> excess(nodes);
  // side[x] == pivots + 1 marks the nodes of the leaving cell's subtree.
  std::vector<std::size_t> side(nodes, 0);
  std::vector<std::size_t> rows, columns;
  rows.reserve(n);
  columns.reserve(m);
  double work = 0.0;
  for (pivots = 0;; ++pivots) {
    // The flows move with the pivots; now and then they are computed anew from
    // the marginals, so that rounding cannot pile up.
    if (pivots % nodes == 0) {
      tree.assign_flows(supply, demand, steps.supply.data(), steps.demand.data(), excess.data());
    }
    std::size_t node = BasisTree::kNone;
    double node_crossing = 0.0;
    for (std::size_t k = 1; k < nodes; ++k) {
      const double flow = tree.flow(k);
      if (!(flow < -tol)) continue;
      const double crossing = tree.step(k) > 0.0 ? -flow / tree.step(k) : kInf;
      if (node == BasisTree::kNone || crossing > node_crossing ||
          (crossing == node_crossing && tree.parent_cell(k) < tree.parent_cell(node))) {
        node = k;
        node_crossing = crossing;
      }
    }
    if (node == BasisTree::kNone) return Repair::kFeasible;
    // Raising the leaving cell's flow takes a cell from its column's side of the
    // cut to its row's side. The subtree of `node` is one side: the row's side
    // if node is the row, so the entering cell's column is in it; otherwise its
    // row is.
    const std::size_t mark = pivots + 1;
    rows.clear();
    columns.clear();
    tree.for_each_in_subtree(node, [&](std::size_t x) {
      side[x] = mark;
      if (node < n && x >= n) columns.push_back(x - n);
      if (node >= n && x < n) rows.push_back(x);
    });
    if (node < n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (side[i] != mark) rows.push_back(i);
      }
    } else {
      for (std::size_t j = 0; j < m; ++j) {
        if (side[n + j] != mark) columns.push_back(j);
      }
    }
    // The smallest finite reduced cost, the first cell in row-major order
    // among equals; the potentials price every one of these cells.
    const double *u = tree.potentials(), *v = u + n;
    double best = kInf;
    std::size_t enter = BasisTree::kNone;
    for (const std::size_t i : rows) {
      const double *row = cost + i * m;
      for (const std::size_t j : columns) {
        const double rc = (row[j] - u[i]) - v[j];
        if (rc < best || (rc == best && rc < kInf && i * m + j < enter)) {
          best = rc;
          enter = i * m + j;
        }
      }
    }
    const double pivot_work = static_cast<double>(nodes + rows.size() * (columns.size() + 1));
    work += pivot_work;
    if (work > work_limit) return Repair::kTooLong;
    poll(static_cast<std::size_t>(pivot_work));
    if (enter == BasisTree::kNone) return Repair::kNoPlan;
    // The loop always holds the leaving cell at a position that gains.
    if (!tree.find_loop(enter / m, enter % m) || !tree.pivot_out(node, cost)) {
      return Repair::kNoPlan;
    }
  }
}

}  // namespace tavro::solvers
