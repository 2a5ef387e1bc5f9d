// The assignment solver that tavro.solvers.assignment exports to other extension
// modules. They reach it through the module's `__capi__` table:
//
//   auto *match = tavro::capi::import_function<tavro::solvers::AssignmentMin>(
//       "tavro.solvers.assignment", "assignment_min",
//       tavro::solvers::assignment_min_signature);
#pragma once

#include <cstddef>
#include <vector>

namespace tavro::solvers {

// Minimum-cost rectangular assignment: matches min(n, m) rows to as many distinct
// columns so that the total cost of the matched cells is minimal.
//
// cost: n*m doubles, row-major (cell (i, j) at i*m + j).
// row_ind, col_ind: cleared, then filled with the matched cells
//   (row_ind[k], col_ind[k]), in row order when n <= m and in column order when
//   n > m (row_ind is then not sorted).
// When no complete matching exists (a row of the smaller side whose every
// reachable cell is +inf or NaN), that row or column gets no pair,
// so the outputs hold fewer than min(n, m) pairs; callers must not go on with
// such a result.
// Sets no Python error and needs no interpreter lock. It fails in two ways: an
// allocation failure leaves as std::bad_alloc (callers turn it into MemoryError),
// and what a signal handler raised during a long solve (KeyboardInterrupt on
// Ctrl-C) leaves as nb::python_error; the outputs are then empty.
void assignment_min(const double *cost, std::size_t n, std::size_t m,
                    std::vector<int> &row_ind, std::vector<int> &col_ind);

using AssignmentMin = decltype(assignment_min);

// Names the capsule of `assignment_min` in `__capi__`; exporter and importers
// compare it verbatim.
inline constexpr const char assignment_min_signature[] =
    "void assignment_min(const double *cost, size_t n, size_t m, "
    "std::vector<int> &row_ind, std::vector<int> &col_ind)";

}  // namespace tavro::solvers
