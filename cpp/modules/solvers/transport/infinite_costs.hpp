// Problems the simplex cannot price: a +inf cost in the basis, or finite costs
// so large that sums of them overflow, make potentials infinite and reduced
// costs NaN. The pivots then stop early, with a plan of infinite cost where a
// finite one exists, and the repair of a negative plan finds no cell to enter.
// Such problems are solved again with every cost taken as a pair.
#pragma once

#include <cstddef>

#include "core/interrupt.hpp"

namespace tavro::solvers {

// Whether the simplex may have given a result that is not a priced, feasible
// basis (a potential that is not finite, finite costs large enough for sums of
// them to overflow, or a plan entry below -tol where some cost is +inf) for a
// problem that the pairs solve: marginals finite and non-negative, every cost
// finite or +inf. Problems with NaN or -inf costs, or with NaN, infinite or
// negative marginals, keep the result they got.
bool needs_cost_pairs(const double *cost, const double *supply, const double *demand,
                      std::size_t n, std::size_t m, const double *plan, const double *u,
                      const double *v, double tol);

// The simplex from a northwest corner of the true marginals, with the
// perturbation at its limit (as in the re-solve of a plan that the repair
// cannot mend), and with the cost of a cell taken as the pair (1 if it is +inf
// else 0, its finite cost), compared lexicographically: the plan first carries
// as little mass as it can on +inf cells, then costs as little as it can. The
// finite costs are halved as often as keeps every potential and reduced cost
// below the overflow. The entering cells are found by block pricing.
//
// Where a plan of finite cost exists, the plan written is an optimal one (flows
// of +inf cells within tol of zero are set to zero) and u, v are finite duals
// of it (up to an overflow of their own): u[i] + v[j] == cost(i, j) on its
// finite basic cells and no finite cell prices below the pricing threshold.
// Where none exists, the plan is a feasible one of infinite cost (every plan
// costs that much), and potentials across its +inf basic cells are infinite.
// False when a pivot cycle is missing (which cannot happen on a spanning tree).
bool solve_with_cost_pairs(const double *cost, const double *supply, const double *demand,
                           std::size_t n, std::size_t m, double tol, std::size_t max_iter,
                           interrupt::Poll &poll, double *plan, double *u, double *v);

}  // namespace tavro::solvers
