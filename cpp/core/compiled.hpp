// CompiledCircuit: a circuit laid out in flat arrays.
//
// Flat indices run from 0 to n_nodes-1 with every child before its parent and the
// root last. Node k's children are children_flat[child_off[k] .. child_off[k+1]);
// for a sum node the weights (and their logs, -inf for zero) are aligned with them.
// Leaf k's table is leaf_pmf_flat[leaf_pmf_off[k] .. leaf_pmf_off[k+1]).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "core/api.hpp"
#include "core/nodes.hpp"

namespace tavro {

class TAVRO_API CompiledCircuit {
 public:
  explicit CompiledCircuit(CircuitNode *root);

  std::vector<int32_t> kinds;
  std::vector<uint32_t> child_off;
  std::vector<uint32_t> children_flat;
  std::vector<double> sum_w_flat, sum_logw_flat;
  std::vector<int32_t> leaf_var, leaf_card;
  std::vector<uint32_t> leaf_pmf_off;
  std::vector<double> leaf_pmf_flat, leaf_logpmf_flat;
  std::vector<uint32_t> node_ids;
  nb::tuple node_objs;                    // the node objects, by flat index
  std::vector<CircuitNode *> node_ptrs;   // the same nodes, kept alive by node_objs
  std::vector<Scope> scopes;              // each node's scope when compiled
  size_t n_nodes = 0;
  size_t root_index = 0;
};

// The log used for weights and tables: log x for x > 0, otherwise -inf (NaN included).
TAVRO_API double safe_log(double x);

// Resolves a Circuit (its `root`) or a CircuitNode to the root node's object (a
// strong reference: a Circuit's `root` may be built afresh by a subclass).
TAVRO_API nb::object root_of(nb::handle circuit);

}  // namespace tavro
