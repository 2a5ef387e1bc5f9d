// Rectangular minimum-cost assignment: the shortest-augmenting-path form of the
// Hungarian method with row and column potentials, O(k^3) for k = max(n, m).

#include "hungarian.hpp"

#include <algorithm>

#include "assignment.hpp"
#include "column_scan.hpp"

namespace tavro::solvers {

double _INF = 0.0;

void _hungarian_rect(const double *cost, std::size_t n, std::size_t m,
                     std::vector<int> &row_to_col, HungarianScratch &s) {
  std::fill(s.u.begin(), s.u.end(), 0.0);
  std::fill(s.v.begin(), s.v.end(), 0.0);
  std::fill(s.p.begin(), s.p.end(), 0);
  double *const u = s.u.data();
  double *const v = s.v.data();
  int *const p = s.p.data();
  std::int64_t *const way = s.way.data();
  double *const minv = s.minv.data();
  std::int64_t *const open = s.open.data();
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = static_cast<int>(i);
    std::fill(minv, minv + m + 1, _INF);
    // Only the `way` of a column this search reaches is ever followed.
    std::fill(way, way + m + 1, kUnreached);
    std::fill(open, open + m + 1, -1);
    s.used.clear();
    std::size_t j0 = 0;
    // Each step subtracts its delta from minv of every column outside the tree.
    // The next step makes that subtraction as it reads the column, in the same
    // order per column; after the last step its result would never be read.
    double pending = 0.0;  // x - 0.0 == x for every x
    bool found_free_column = false;
    for (;;) {
      open[j0] = 0;
      s.used.push_back(j0);
      const std::size_t i0 = static_cast<std::size_t>(p[j0]);
      // Only a column some row of this search has reached can be chosen: a column
      // whose minv merely drifted below _INF as deltas were subtracted has no path
      // back to this row.
      double delta = _INF;
      const std::size_t j1 = scan_columns(cost + (i0 - 1) * m, u[i0], pending,
                                          static_cast<std::int64_t>(j0), m, v, minv, way,
                                          open, _INF, &delta);
      // No column left to continue from (every open cell +inf, NaN or beyond
      // the limit): row i stays unmatched.
      if (j1 == 0) break;
      for (const std::size_t j : s.used) {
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
  std::fill(row_to_col.begin(), row_to_col.end(), -1);
  for (std::size_t j = 1; j <= m; ++j) {
    if (p[j] != 0) row_to_col[static_cast<std::size_t>(p[j]) - 1] = static_cast<int>(j) - 1;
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
  std::vector<int> matched(k);
  if (n <= m) {
    HungarianScratch scratch(n, m);
    _hungarian_rect(cost, n, m, matched, scratch);
    for (std::size_t i = 0; i < n; ++i) {
      if (matched[i] == -1) continue;
      row_ind.push_back(static_cast<int>(i));
      col_ind.push_back(matched[i]);
    }
  } else {
    // Match the columns of the taller matrix as the rows of its transpose; the
    // pairs then come in column order.
    std::vector<double> cost_t(m * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < m; ++j) cost_t[j * n + i] = cost[i * m + j];
    }
    HungarianScratch scratch(m, n);
    _hungarian_rect(cost_t.data(), m, n, matched, scratch);
    for (std::size_t j = 0; j < m; ++j) {
      if (matched[j] == -1) continue;
      row_ind.push_back(matched[j]);
      col_ind.push_back(static_cast<int>(j));
    }
  }
}

}  // namespace tavro::solvers
