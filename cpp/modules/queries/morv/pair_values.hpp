// The value formulas of the pair handlers, shared by the recursion over node
// objects (handlers_*.cpp) and the one over compiled arrays
// (flat_recursion.cpp), so that both do the same floating-point operations in
// the same order.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::morv {

// A sum pair: sum over the cells of plan[k] * V[k], row-major. A cell whose
// plan entry is not positive adds nothing, even where V is infinite or NaN.
inline double plan_value(const double *plan, const double *V, size_t cells) {
  double value = 0.0;
  for (size_t k = 0; k < cells; ++k)
    if (plan[k] > 0) value = plan[k] * V[k] + value;
  return value;
}

// A sum node mixed over its children: sum over i of V[i] * theta[i].
inline double mixture_value(const double *V, const double *theta, size_t nc) {
  double total = 0.0;
  for (size_t i = 0; i < nc; ++i) total = V[i] * theta[i] + total;
  return total;
}

// A product pair (n >= m children): every pair of children contributes the
// product of their expected distances, except the assigned pairs, which
// contribute their own values. Fills gw_cost (V - d_p * d_q) and cost (its
// negation, which the assignment minimises) and returns the sum of all the
// products.
inline double product_pair_costs(const double *V, const double *d_p, const double *d_q, size_t n,
                                 size_t m, double *gw_cost, double *cost) {
  double base_cost = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j) {
      const double c = V[i * m + j], pw = d_q[j] * d_p[i];
      gw_cost[i * m + j] = c - pw;
      cost[i * m + j] = pw - c;
      base_cost = pw + base_cost;
    }
  return base_cost;
}

// The product pair's value once its children (n and m) are assigned:
// base_cost plus the gain of every assigned pair. Fewer than min(n, m)
// assigned pairs means no complete assignment exists: ValueError naming the
// two product nodes.
inline double assigned_value(double base_cost, const double *gw_cost, size_t n, size_t m,
                             const std::vector<int> &row_ind, const std::vector<int> &col_ind,
                             uint64_t id_p, uint64_t id_q) {
  if (row_ind.size() != std::min(n, m) || col_ind.size() != row_ind.size())
    throw nanobind::value_error(("MORV coupling: the children of product nodes " +
                                 std::to_string(id_p) + " and " + std::to_string(id_q) +
                                 " have no complete assignment (child pair values are not finite)")
                                    .c_str());
  double value = base_cost;
  for (size_t k = 0; k < row_ind.size(); ++k)
    value = value + gw_cost[m * size_t(row_ind[k]) + size_t(col_ind[k])];
  return value;
}

}  // namespace tavro::morv
