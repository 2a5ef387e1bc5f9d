// Transport problems of one row or one column.
#pragma once

#include <cstddef>

namespace tavro::solvers {

// A problem with one row or one column has a single basis, all of its cells,
// so the simplex makes no pivot: this writes the potentials and the plan the
// simplex gives on it, without building its state. Returns false, having
// written nothing, when n > 1 and m > 1, and when that plan has a negative
// entry (the simplex then mends it).
bool solve_one_line(const double *cost, const double *supply, const double *demand,
                    std::size_t n, std::size_t m, double *plan, double *u, double *v);

}  // namespace tavro::solvers
