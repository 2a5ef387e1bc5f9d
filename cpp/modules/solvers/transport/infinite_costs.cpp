#include "infinite_costs.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "basis_tree.hpp"
#include "feasibility.hpp"
#include "simplex.hpp"
#include "tree_flows.hpp"

namespace tavro::solvers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Finite costs up to this make no potential or reduced cost overflow: a
// potential sums at most n + m - 1 costs, a reduced cost one more cost and two
// potentials.
double overflow_bound(std::size_t n, std::size_t m) {
  return DBL_MAX / (2.0 * static_cast<double>(n + m));
}

// The two parts of the cost pairs, and the scale of the finite part.
struct CostPairs {
  CostPairs(const double *cost, std::size_t n, std::size_t m) : count(n * m), finite(n * m) {
    double largest = 0.0;
    for (std::size_t c = 0; c < n * m; ++c) {
      count[c] = cost[c] == kInf ? 1.0 : 0.0;
      if (cost[c] != kInf) largest = std::max(largest, std::fabs(cost[c]));
    }
    // Halving is exact (but where a cost falls below the normal range, far
    // below the pricing threshold).
    while (largest * scale > overflow_bound(n, m)) scale *= 0.5;
    for (std::size_t c = 0; c < n * m; ++c) finite[c] = count[c] != 0.0 ? 0.0 : cost[c] * scale;
  }
  std::vector<double> count, finite;
  double scale = 1.0;
};

// Block pricing: the rows are read from `next_row` on, round the end, in
// blocks of `block_rows`; after the first block that holds a non-basic cell
// whose reduced cost pair is below (0, -threshold), the smallest such pair read
// enters (the first read among equals), and the next pricing starts after
// that block.
// kNone when no cell is below. The count part of every potential is a small
// integer, exact.
std::size_t price_pairs(const CostPairs &pairs, const unsigned char *is_basic,
                        const double *count_potentials, const double *finite_potentials,
                        std::size_t n, std::size_t m, double threshold, std::size_t block_rows,
                        std::size_t &next_row) {
  const double *ua = count_potentials, *va = ua + n;
  const double *ub = finite_potentials, *vb = ub + n;
  double best_count = 0.0, best_finite = -threshold;
  std::size_t enter = kNone;
  for (std::size_t k = 0, i = next_row; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t c = i * m + j;
      if (is_basic[c]) continue;
      const double rc_count = (pairs.count[c] - ua[i]) - va[j];
      if (rc_count > best_count) continue;
      const double rc_finite = (pairs.finite[c] - ub[i]) - vb[j];
      if (rc_count < best_count || rc_finite < best_finite) {
        best_count = rc_count;
        best_finite = rc_finite;
        enter = c;
      }
    }
    if (enter != kNone && (k + 1) % block_rows == 0) {
      next_row = i + 1 == n ? 0 : i + 1;
      break;
    }
  }
  return enter;
}

}  // namespace

bool needs_cost_pairs(const double *cost, const double *supply, const double *demand,
                      std::size_t n, std::size_t m, const double *plan, const double *u,
                      const double *v, double tol) {
  // The usual problem first, in one pass without branches: where no cost's
  // magnitude passes the overflow bound (NaN compares false and is passed
  // over) and the potentials are finite, none of the cases below applies.
  // Four running maxima, so that each waits on a quarter of the comparisons.
  const auto finite = [](double x) { return std::isfinite(x); };
  const auto raise_to = [](double &top, double x) {
    const double magnitude = std::fabs(x);
    top = magnitude > top ? magnitude : top;
  };
  double top0 = 0.0, top1 = 0.0, top2 = 0.0, top3 = 0.0;
  std::size_t c = 0;
  for (; c + 4 <= n * m; c += 4) {
    raise_to(top0, cost[c]);
    raise_to(top1, cost[c + 1]);
    raise_to(top2, cost[c + 2]);
    raise_to(top3, cost[c + 3]);
  }
  for (; c < n * m; ++c) raise_to(top0, cost[c]);
  const double bound = overflow_bound(n, m);
  if (top0 <= bound && top1 <= bound && top2 <= bound && top3 <= bound &&
      std::all_of(u, u + n, finite) && std::all_of(v, v + m, finite)) {
    return false;
  }
  bool infinite = false;  // some cost is +inf
  double largest = 0.0;   // the largest magnitude of a finite cost
  for (std::size_t c = 0; c < n * m; ++c) {
    const double magnitude = std::fabs(cost[c]);
    if (cost[c] == kInf) {
      infinite = true;
    } else if (magnitude <= DBL_MAX) {
      largest = std::max(largest, magnitude);
    } else {
      return false;  // NaN or -inf
    }
  }
  const auto usable = [](double x) { return x >= 0.0 && x <= DBL_MAX; };
  if (!std::all_of(supply, supply + n, usable) || !std::all_of(demand, demand + m, usable)) {
    return false;
  }
  // Costs beyond the overflow bound may have made the pivots cycle until the
  // iteration cap, even where the potentials they end with are finite.
  if (!std::all_of(u, u + n, finite) || !std::all_of(v, v + m, finite) ||
      largest > overflow_bound(n, m)) {
    return true;
  }
  // With finite potentials, the repair of a negative plan stops short only
  // where every cell it could enter is +inf.
  return infinite && std::any_of(plan, plan + n * m, [tol](double x) { return x < -tol; });
}

bool solve_with_cost_pairs(const double *cost, const double *supply, const double *demand,
                           std::size_t n, std::size_t m, double tol, std::size_t max_iter,
                           interrupt::Poll &poll, double *plan, double *u, double *v) {
  const CostPairs pairs(cost, n, m);
  const double threshold = _TOL * pairs.scale;
  const PerturbationSteps steps(n, m);
  std::vector<std::size_t> rows(n), walk;
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  std::vector<double> flows(n * m, 0.0), walk_steps;
  lexicographic_northwest(supply, demand, steps, rows, m, walk, flows.data(), walk_steps);
  std::vector<unsigned char> is_basic(n * m, 0);
  for (const std::size_t c : walk) is_basic[c] = 1;
  // Two trees make the same pivots (a pivot's leaving cell follows from the
  // flows alone); each keeps the potentials of one part of the pairs.
  BasisTree by_count, by_finite;
  by_count.reset(n, m);
  by_finite.reset(n, m);
  by_count.assign_staircase(walk, flows.data(), walk_steps.data(), pairs.count.data());
  by_finite.assign_staircase(walk, flows.data(), walk_steps.data(), pairs.finite.data());
  std::vector<double> excess(n + m);
  // Blocks of about (n + m) / 2 cells: a full scan per pivot would cost more
  // than all the pivots it saves.
  const std::size_t block_rows = std::max<std::size_t>(1, (n + m) / (2 * m));
  std::size_t next_row = 0;
  for (std::size_t it = 0; it < max_iter; ++it) {
    poll(block_rows * m);
    const std::size_t enter = price_pairs(pairs, is_basic.data(), by_count.potentials(),
                                          by_finite.potentials(), n, m, threshold, block_rows,
                                          next_row);
    if (enter == kNone) break;
    if (!by_count.find_loop(enter / m, enter % m) || !by_finite.find_loop(enter / m, enter % m)) {
      return false;
    }
    // The true parts are recomputed now and then, so that rounding cannot
    // pile up.
    if (it % (n + m) == 0) {
      by_count.assign_flows(supply, demand, nullptr, nullptr, excess.data());
      by_finite.assign_flows(supply, demand, nullptr, nullptr, excess.data());
    }
    const std::size_t leave = by_count.pivot_lexicographic(pairs.count.data(), tol);
    by_finite.pivot_lexicographic(pairs.finite.data(), tol);
    is_basic[enter] = 1;
    is_basic[leave] = 0;
  }

  TreeFlowScratch scratch;
  scratch.reset(n, m);
  _solve_tree_flows(is_basic.data(), supply, demand, n, m, plan, scratch);
  // What is left on a +inf cell within rounding error of zero is zero.
  bool finite_plan = true;
  for (std::size_t c = 0; c < n * m; ++c) {
    if (pairs.count[c] == 0.0 || plan[c] == 0.0) continue;
    if (std::fabs(plan[c]) <= tol) {
      plan[c] = 0.0;
    } else {
      finite_plan = false;
    }
  }

  // The duals weight the count part by a power of two large enough that no
  // finite cell whose count part prices above zero (by 1 at least: the count
  // parts are integers) prices below zero; infinitely where no finite plan
  // exists.
  const double *ua = by_count.potentials(), *ub = by_finite.potentials();
  double weight = finite_plan ? 0.0 : kInf;
  for (std::size_t c = 0; finite_plan && c < n * m; ++c) {
    const std::size_t i = c / m, j = n + c % m;
    const double rc_count = (pairs.count[c] - ua[i]) - ua[j];
    if (pairs.count[c] != 0.0 || rc_count <= 0.0) continue;
    weight = std::max(weight, -((pairs.finite[c] - ub[i]) - ub[j]) / rc_count);
  }
  if (weight > 0.0 && weight < kInf) weight = std::ldexp(1.0, std::ilogb(weight) + 1);
  for (std::size_t node = 0; node < n + m; ++node) {
    const double potential = ua[node] == 0.0 ? ub[node] : weight * ua[node] + ub[node];
    (node < n ? u[node] : v[node - n]) = potential / pairs.scale;
  }
  return true;
}

}  // namespace tavro::solvers
