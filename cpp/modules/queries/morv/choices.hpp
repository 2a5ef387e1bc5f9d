// The choice of a product node's coupled child, shared by the pair handlers and
// the coupling-circuit builder so that both make it with the same arithmetic.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/nodes.hpp"

namespace tavro::morv {

// A product node without children has no child to couple the other node with.
inline void refuse_childless(const ProductNode *prod, const CircuitNode *other) {
  if (prod->num_children() == 0)
    throw nanobind::value_error(("MORV coupling: product node " + std::to_string(prod->id) +
                                 " has no children to couple with node " +
                                 std::to_string(other->id))
                                    .c_str());
}

// The child i of a product node with the largest V[i] - d_q * d_p[i], where V[i]
// is the value of (child i, other node), d_p[i] the child's expected distance
// and d_q the other node's. Strict comparison from -1e300: the first of equal
// maxima wins, a NaN never does, and child 0 is taken when none exceeds -1e300.
inline size_t best_child(const std::vector<double> &V, const std::vector<double> &d_p,
                         double d_q) {
  size_t best_idx = 0;
  double best_val = -1e300;
  for (size_t i = 0; i < V.size(); ++i) {
    double adjusted = V[i] - d_q * d_p[i];
    if (adjusted > best_val) {
      best_idx = i;
      best_val = adjusted;
    }
  }
  return best_idx;
}

// The value of coupling the other node with child `best` only: that pair's
// value, plus d_q * d_p[j] for every other child j, in increasing order.
inline double product_option_value(const std::vector<double> &V, const std::vector<double> &d_p,
                                   double d_q, size_t best) {
  double value = V[best];
  for (size_t j = 0; j < V.size(); ++j)
    if (j != best) value = d_q * d_p[j] + value;
  return value;
}

}  // namespace tavro::morv
