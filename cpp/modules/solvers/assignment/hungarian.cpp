// Rectangular minimum-cost assignment: the shortest-augmenting-path form of the
// Hungarian method with row and column potentials, O(k^3) for k = max(n, m).

#include "hungarian.hpp"

#include <algorithm>

#include "assignment.hpp"

namespace tavro::solvers {

double _INF = 0.0;

void _hungarian_rect(const double *cost, std::size_t n, std::size_t m,
                     std::vector<int> &row_to_col, HungarianScratch &s) {
  std::fill(s.u.begin(), s.u.end(), 0.0);
  std::fill(s.v.begin(), s.v.end(), 0.0);
  std::fill(s.p.begin(), s.p.end(), 0);
  std::fill(s.way.begin(), s.way.end(), 0);
  for (std::size_t i = 1; i <= n; ++i) {
    s.p[0] = static_cast<int>(i);
    std::size_t j0 = 0;
    std::fill(s.minv.begin(), s.minv.end(), _INF);
    std::fill(s.used.begin(), s.used.end(), 0);
    std::fill(s.reached.begin(), s.reached.end(), 0);
    bool found_free_column = false;
    for (;;) {
      s.used[j0] = 1;
      const std::size_t i0 = static_cast<std::size_t>(s.p[j0]);
      const double *cost_row = cost + (i0 - 1) * m;
      const double u_i0 = s.u[i0];
      double delta = _INF;
      std::size_t j1 = 0;  // 0: no column chosen
      // Strict comparisons: among equal values the lowest column wins and a NaN
      // never wins. Only a column some row of this search has reached can be
      // chosen: a column whose minv merely drifted below _INF as deltas were
      // subtracted has no path back to this row (its `way` is stale).
      for (std::size_t j = 1; j <= m; ++j) {
        if (s.used[j]) continue;
        const double cur = cost_row[j - 1] - u_i0 - s.v[j];
        if (cur < s.minv[j]) {
          s.minv[j] = cur;
          s.way[j] = static_cast<int>(j0);
          s.reached[j] = 1;
        }
        if (s.reached[j] && s.minv[j] < delta) {
          delta = s.minv[j];
          j1 = j;
        }
      }
      // No column left to continue from (every open cell +inf, NaN or beyond
      // the limit): row i stays unmatched.
      if (j1 == 0) break;
      for (std::size_t j = 0; j <= m; ++j) {
        if (s.used[j]) {
          s.u[static_cast<std::size_t>(s.p[j])] += delta;
          s.v[j] -= delta;
        } else {
          s.minv[j] -= delta;
        }
      }
      j0 = j1;
      if (s.p[j0] == 0) {
        found_free_column = true;
        break;
      }
    }
    if (!found_free_column) continue;
    // Augment along the path; every `way` on it was set by this search, each
    // pointing to a column that entered the tree earlier, so it ends at column 0.
    do {
      const std::size_t j1 = static_cast<std::size_t>(s.way[j0]);
      s.p[j0] = s.p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::fill(row_to_col.begin(), row_to_col.end(), -1);
  for (std::size_t j = 1; j <= m; ++j) {
    if (s.p[j] != 0) row_to_col[static_cast<std::size_t>(s.p[j]) - 1] = static_cast<int>(j) - 1;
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
