// The transportation solver that tavro.solvers.transport exports to other
// extension modules. They reach it through the module's `__capi__` table:
//
//   auto *solve = tavro::capi::import_function<tavro::solvers::TransportWithDuals>(
//       "tavro.solvers.transport", "transport_with_duals",
//       tavro::solvers::transport_with_duals_signature);
#pragma once

#include <cstddef>

namespace tavro::solvers {

// Solves the balanced transportation problem
//   min sum cost(i, j) x(i, j)  s.t.  row sums == supply, column sums == demand, x >= 0
// by the transportation simplex, and returns the optimal plan with the dual
// potentials u (rows) and v (columns): u[0] == 0 and u[i] + v[j] == cost(i, j) on
// every cell of the final basis.
//
// A +inf cost marks a cell that may carry no mass. Whenever a plan of finite
// cost exists, the plan returned is an optimal one, and u, v are its duals:
// u[i] + v[j] == cost(i, j) on its finite basic cells, no finite cell prices
// below -1e-9, and they are finite (but where a single row or column, whose
// one basis is all cells, gives a +inf cell's column or row an infinite one).
// Where none exists, no error is raised: the plan is a feasible one with as
// little mass as possible on +inf cells (every plan costs inf), and some
// potentials are infinite. Finite costs whose sums overflow are solved alike.
// A NaN or -inf cost is priced as it comes (a NaN reduced cost never enters):
// such a problem gets the plan and potentials the simplex ends with, which need
// not be optimal.
//
// cost:   n*m doubles, row-major (cell (i, j) at i*m + j);
// supply: n doubles; demand: m doubles (entries beyond are not read);
// plan:   room for n*m doubles; u: room for n; v: room for m. They are written
//         once the pivots end, and are left untouched by a failure before that;
//         a failure while a plan that came out infeasible is mended (Ctrl-C, no
//         memory) leaves what was written.
// Returns 0 on success, or -1 with a Python exception set: ValueError for empty or
// unbalanced marginals, RuntimeError when no pivot cycle is found, MemoryError, or
// what a signal handler raised while the simplex ran (KeyboardInterrupt on Ctrl-C).
// Needs no interpreter lock and takes it only to set the exception, so it may be
// called with or without the lock held, from any number of threads at once.
int transport_with_duals(const double *cost, const double *supply, const double *demand,
                         std::size_t n, std::size_t m, double *plan, double *u,
                         double *v) noexcept;

using TransportWithDuals = decltype(transport_with_duals);

// Names the capsule of `transport_with_duals` in `__capi__`; exporter and
// importers compare it verbatim.
inline constexpr const char transport_with_duals_signature[] =
    "int transport_with_duals(const double *cost, const double *supply, "
    "const double *demand, size_t n, size_t m, double *plan, double *u, double *v) "
    "noexcept";

}  // namespace tavro::solvers
