// Rectangular minimum-cost assignment: the shortest-augmenting-path form of the
// Hungarian method with row and column potentials, O(k^3) for k = max(n, m).
//
// Formulation: Kuhn's Hungarian method (H. W. Kuhn, "The Hungarian method for
// the assignment problem", Naval Research Logistics Quarterly 2, 1955) in the
// shortest-augmenting-path form of R. Jonker and A. Volgenant ("A shortest
// augmenting path algorithm for dense and sparse linear assignment problems",
// Computing 38, 1987), as set out in R. Burkard, M. Dell'Amico and S. Martello,
// "Assignment Problems" (SIAM, 2009), chapter 4. Rows are inserted one at a time:
// each insertion grows a Dijkstra-like tree over the columns on reduced costs,
// from a virtual column 0 that holds the new row, until it reaches a free
// column, updates the potentials by the distances found and augments along the
// tree path.

#include "hungarian.hpp"

#include <algorithm>

#include "assignment.hpp"
#include "column_scan.hpp"
#include "core/interrupt.hpp"

namespace tavro::solvers {

double _INF = 0.0;

void _hungarian_rect(const double *cost, std::size_t n, std::size_t m,
                     HungarianScratch &s) {
  double *const u = s.u;
  double *const v = s.v;
  double *const minv = s.minv;
  std::int64_t *const p = s.p;
  std::int64_t *const way = s.way;
  std::int64_t *const open = s.open;
  std::int64_t *const used = s.used;
  std::fill(u, u + n + 1, 0.0);
  std::fill(v, v + m + 1, 0.0);
  std::fill(p, p + m + 1, 0);
  interrupt::Poll poll;
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = static_cast<std::int64_t>(i);
    std::fill(minv, minv + m + 1, _INF);
    // Only the `way` of a column this search reaches is ever followed.
    std::fill(way, way + m + 1, kUnreached);
    std::fill(open, open + m + 1, -1);
    std::size_t used_count = 0;
    std::size_t j0 = 0;
    // Each step subtracts its delta from minv of every column outside the tree.
    // The next step makes that subtraction as it reads the column, in the same
    // order per column; after the last step its result would never be read.
    double pending = 0.0;  // x - 0.0 == x for every x
    bool found_free_column = false;
    for (;;) {
      poll(m);  // each step scans the columns
      open[j0] = 0;
      used[used_count++] = static_cast<std::int64_t>(j0);
      const std::size_t i0 = static_cast<std::size_t>(p[j0]);
      // Only a column some row of this search has reached can be chosen: the
      // `way` of any other column may be left from an earlier search.
      double delta = _INF;
      const std::size_t j1 = scan_columns(cost + (i0 - 1) * m, u[i0], pending,
                                          static_cast<std::int64_t>(j0), m, v, minv, way,
                                          open, _INF, &delta);
      // No column left to continue from (every open cell +inf or NaN): row i
      // stays unmatched.
      if (j1 == 0) break;
      for (std::size_t k = 0; k < used_count; ++k) {
        const std::int64_t j = used[k];
        u[p[j]] += delta;
        v[j] -= delta;
      }
      pending = delta;
      j0 = j1;
      if (p[j0] == 0) {
        found_free_column = true;
        break;
      }
    }
    if (!found_free_column) continue;
    // Augment along the path; every `way` on it was set by this search, each
    // pointing to a column that joined the tree earlier, so it ends at column 0.
    do {
      const std::size_t j1 = static_cast<std::size_t>(way[j0]);
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::fill(s.row_to_col, s.row_to_col + n, -1);
  for (std::size_t j = 1; j <= m; ++j) {
    if (p[j] != 0) s.row_to_col[p[j] - 1] = static_cast<std::int64_t>(j) - 1;
  }
}

void assignment_min(const double *cost, std::size_t n, std::size_t m,
                    std::vector<int> &row_ind, std::vector<int> &col_ind) {
  row_ind.clear();
  col_ind.clear();
  if (n == 0 || m == 0) return;
  const std::size_t k = std::min(n, m);
  row_ind.reserve(k);
  col_ind.reserve(k);
  if (n <= m) {
    HungarianScratch scratch(n, m);
    _hungarian_rect(cost, n, m, scratch);
    for (std::size_t i = 0; i < n; ++i) {
      if (scratch.row_to_col[i] == -1) continue;
      row_ind.push_back(static_cast<int>(i));
      col_ind.push_back(static_cast<int>(scratch.row_to_col[i]));
    }
  } else {
    // Match the columns of the taller matrix as the rows of its transpose; the
    // pairs then come in column order.
    std::vector<double> cost_t(m * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < m; ++j) cost_t[j * n + i] = cost[i * m + j];
    }
    HungarianScratch scratch(m, n);
    _hungarian_rect(cost_t.data(), m, n, scratch);
    for (std::size_t j = 0; j < m; ++j) {
      if (scratch.row_to_col[j] == -1) continue;
      row_ind.push_back(static_cast<int>(scratch.row_to_col[j]));
      col_ind.push_back(static_cast<int>(j));
    }
  }
}

}  // namespace tavro::solvers
