// The choice of a product node's coupled child, shared by the pair handlers and
// the coupling-circuit builder so that both make it with the same arithmetic.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/nodes.hpp"

namespace tavro::morv {

// A product node without children has no child to couple the other node with.
inline void refuse_childless(size_t prod_children, uint64_t prod_id, uint64_t other_id) {
  if (prod_children == 0)
    throw nanobind::value_error(("MORV coupling: product node " + std::to_string(prod_id) +
                                 " has no children to couple with node " +
                                 std::to_string(other_id))
                                    .c_str());
}
inline void refuse_childless(const ProductNode *prod, const CircuitNode *other) {
  refuse_childless(prod->num_children(), prod->id, other->id);
}

// The child i of a product node with the largest V[i] - d_q * d_p[i], where V[i]
// is the value of (child i, other node), d_p[i] the child's expected distance
// and d_q the other node's. Strict comparison from -1e300: the first of equal
// maxima wins, a NaN never does, and child 0 is taken when none exceeds -1e300.
inline size_t best_child(const double *V, const double *d_p, size_t nc, double d_q) {
  size_t best_idx = 0;
  double best_val = -1e300;
  for (size_t i = 0; i < nc; ++i) {
    double adjusted = V[i] - d_q * d_p[i];
    if (adjusted > best_val) {
      best_idx = i;
      best_val = adjusted;
    }
  }
  return best_idx;
}
inline size_t best_child(const std::vector<double> &V, const std::vector<double> &d_p,
                         double d_q) {
  return best_child(V.data(), d_p.data(), V.size(), d_q);
}

// The value of coupling the other node with child `best` only: that pair's
// value, plus d_q * d_p[j] for every other child j, in increasing order.
inline double product_option_value(const double *V, const double *d_p, size_t nc, double d_q,
                                   size_t best) {
  double value = V[best];
  for (size_t j = 0; j < nc; ++j)
    if (j != best) value = d_q * d_p[j] + value;
  return value;
}
inline double product_option_value(const std::vector<double> &V, const std::vector<double> &d_p,
                                   double d_q, size_t best) {
  return product_option_value(V.data(), d_p.data(), V.size(), d_q, best);
}

}  // namespace tavro::morv
