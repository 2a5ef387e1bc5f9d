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
  // Sum nodes that mix the same children in the same order: for a sum node,
  // the lowest flat index of a sum node with the same child list (itself for
  // the first), and whether another sum node has that list; for other nodes
  // their own index and 0.
  std::vector<uint32_t> child_list_first;
  std::vector<uint8_t> child_list_shared;
  // Scope classes of the children of product nodes (the nodes whose scopes
  // the queries compare), for comparing scopes without reading the lists, which
  // lie spread over the heap: such nodes whose scopes list the same variables
  // in the same order share a class, 0 for a node without a scope. Two equal
  // scopes whose hashes collide with another scope may get different classes.
  // Other nodes are kUnclassed. scope_class_rep[c] is a node of class c,
  // scope_class_hash[c] a hash of its list (from its length, sum and sum of
  // squares); entry 0 stands for "no scope".
  static constexpr uint32_t kUnclassed = UINT32_MAX;
  std::vector<uint32_t> scope_class;
  std::vector<uint32_t> scope_class_rep;
  std::vector<uint64_t> scope_class_hash;
  size_t n_nodes = 0;
  size_t root_index = 0;
  // The keys of the gradient dictionaries made from pools (grad_pool.cpp),
  // over the sum nodes (0) and the leaves (1) in flat order, made on first
  // use: a tuple of the node ids and a dict from each to None.
  mutable nb::object grad_keys[2], grad_key_dicts[2];
  // SumNode::weight_changes() as compiling began: while it is unchanged, the
  // sum nodes still hold the weights in sum_w_flat.
  uint64_t weight_changes = 0;
};

// The log used for weights and tables: log x for x > 0, otherwise -inf (NaN included).
TAVRO_API double safe_log(double x);

// Resolves a Circuit (its `root`) or a CircuitNode to the root node's object (a
// strong reference: a Circuit's `root` may be built afresh by a subclass).
TAVRO_API nb::object root_of(nb::handle circuit);

}  // namespace tavro
