// The expected ground distance of every node (core/expected_distance.hpp),
// computed once per call before any pair is valued, a leaf's under its side's
// metric. Uncoupled children of product pairs contribute these.
#include <nanobind/nanobind.h>

#include <string>

#include "core/deep.hpp"
#include "modules/queries/morv/context.hpp"
#include "core/expected_distance.hpp"

namespace tavro::morv {

double MORVContext::ed_node(const CircuitNode *node, int side, NodeMap &cache,
                            std::vector<CircuitNode *> *order) {
  if (deep::stack_low())
    return deep::on_fresh_stack([&] { return ed_node(node, side, cache, order); });
  interrupts();
  auto found = cache.find(node);
  if (found != cache.end()) return found->second;

  double total = 0.0;
  switch (node->node_kind) {
    case kInput: {
      auto *leaf = static_cast<const FiniteDiscreteInputNode *>(node);
      size_t n = leaf->support_size();
      const std::vector<double> &D = *get_dist(side, leaf->scope_var_c(), n);
      total = leaf_expected_distance(leaf->table().data(), D.data(), n);
      break;
    }
    case kSum: {
      auto *sum = static_cast<const SumNode *>(node);
      for (size_t i = 0; i < sum->num_children(); ++i) {
        const double e = ed_node(sum->child_at(i), side, cache, order);
        total = fold_sum_child(total, sum->parameter_at(i), e);
      }
      break;
    }
    case kProduct: {
      auto *prod = static_cast<const ProductNode *>(node);
      for (size_t i = 0; i < prod->num_children(); ++i)
        total = fold_product_child(total, ed_node(prod->child_at(i), side, cache, order));
      break;
    }
    default:
      throw nb::type_error(("unsupported node type: " + node_type_name(node)).c_str());
  }
  // Also on the way back up: a deep descent returns through every level.
  interrupts();
  cache.emplace(node, total);
  if (order) order->push_back(const_cast<CircuitNode *>(node));
  return total;
}

}  // namespace tavro::morv
