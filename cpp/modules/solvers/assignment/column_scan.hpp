// One step of the shortest-path search of the assignment solver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::solvers {

// `way` of a column that no row of the current search has reached yet.
constexpr std::int64_t kUnreached = -1;

// Scans the real columns j = 1 .. m (arrays indexed by column, 1-based) from row
// i0 of the search tree, whose cost row is `cost_row` (cost_row[j - 1]) and whose
// potential is u_i0:
//   minv[j] = min(minv[j] - pending, cost_row[j-1] - u_i0 - v[j]), and where the
//   new cost is the smaller, way[j] = j0 (only for open columns);
// then picks the open, reached column with the smallest minv below `limit`, the
// lowest column among equals (strict comparisons; a NaN never wins). Returns it
// and sets *delta to its minv, or returns 0 when there is none.
// `open[j]` is -1 for a column outside the search tree and 0 for one in it; the
// minv of a column in the tree is overwritten (it is never read again in the
// search), its way is kept.
std::size_t scan_columns(const double *cost_row, double u_i0, double pending, std::int64_t j0,
                         std::size_t m, const double *v, double *minv, std::int64_t *way,
                         const std::int64_t *open, double limit, double *delta);

}  // namespace tavro::solvers
