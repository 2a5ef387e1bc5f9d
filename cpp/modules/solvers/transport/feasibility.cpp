#include "feasibility.hpp"

#include <algorithm>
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

std::vector<std::size_t> rows_by_greedy_column(const double *cost, const double *supply,
                                                 const double *demand, std::size_t n,
                                                 std::size_t m) {
  // Rows with the most to lose by missing their cheapest column choose first.
  std::vector<double> regret(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double *row = cost + i * m;
    double low = kInf, second = kInf;
    for (std::size_t j = 0; j < m; ++j) {
      if (row[j] < low) {
        second = low;
        low = row[j];
      } else if (row[j] < second) {
        second = row[j];
      }
    }
    regret[i] = second - low;
  }
  std::vector<std::size_t> by_regret(n);
  for (std::size_t i = 0; i < n; ++i) by_regret[i] = i;
  std::stable_sort(by_regret.begin(), by_regret.end(), [&](std::size_t a, std::size_t b) {
    return regret[a] > regret[b];
  });
  std::vector<double> room(demand, demand + m);
  std::vector<std::size_t> count(m + 1, 0), chosen(n, 0);
  for (const std::size_t i : by_regret) {
    const double *row = cost + i * m;
    std::size_t best = m;
    for (std::size_t j = 0; j < m; ++j) {
      if (room[j] >= supply[i] && (best == m || row[j] < row[best])) best = j;
    }
    if (best == m) {
      for (std::size_t j = 0; j < m; ++j) {
        if (best == m || room[j] > room[best]) best = j;
      }
    }
    room[best] -= supply[i];
    chosen[i] = best;
    if (i != 0) ++count[best + 1];
  }
  for (std::size_t j = 0; j < m; ++j) count[j + 1] += count[j];
  std::vector<std::size_t> order(n);
  order[0] = 0;
  for (std::size_t i = 1; i < n; ++i) order[1 + count[chosen[i]]++] = i;
  return order;
}

void lexicographic_northwest(const double *supply, const double *demand,
                             const PerturbationSteps &steps, const std::vector<std::size_t> &rows,
                             std::size_t m, std::vector<std::size_t> &cells, double *flows,
                             std::vector<double> &cell_steps) {
  const std::size_t n = rows.size();
  std::vector<double> s0(supply, supply + n), s1(steps.supply);
  std::vector<double> d0(demand, demand + m), d1(steps.demand);
  cells.clear();
  cell_steps.clear();
  std::size_t p = 0, j = 0;
  for (;;) {
    const std::size_t i = rows[p];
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
    if (p == n - 1) {
      if (j == m - 1) break;
      ++j;
    } else if (row_ends || j == m - 1) {
      ++p;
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
    std::size_t node = kNone;
    double node_crossing = 0.0;
    for (std::size_t k = 1; k < nodes; ++k) {
      const double flow = tree.flow(k);
      if (!(flow < -tol)) continue;
      const double crossing = tree.step(k) > 0.0 ? -flow / tree.step(k) : kInf;
      if (node == kNone || crossing > node_crossing ||
          (crossing == node_crossing && tree.parent_cell(k) < tree.parent_cell(node))) {
        node = k;
        node_crossing = crossing;
      }
    }
    if (node == kNone) return Repair::kFeasible;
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
    std::size_t enter = kNone;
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
    if (enter == kNone) return Repair::kNoPlan;
    // The loop always holds the leaving cell at a position that gains.
    if (!tree.find_loop(enter / m, enter % m) || !tree.pivot_out(node, cost)) {
      return Repair::kNoPlan;
    }
  }
}

}  // namespace tavro::solvers
