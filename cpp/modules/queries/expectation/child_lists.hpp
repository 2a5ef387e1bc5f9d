// Sum nodes that mix the same children in the same order.
//
// In many circuits several sum nodes share one child list (each latent state of
// a variable mixing the states of the same tree child, say). Two sum pairs whose
// nodes share their child lists couple exactly the same child pairs, so the
// recorder finds those pairs once and lets later sum pairs reuse their cells.
// The groups are found when a circuit is compiled; this is a view of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/compiled.hpp"

namespace tavro::expectation {

class ChildLists {
 public:
  // Views the groups of the sum nodes of g (g outlives the use).
  void build(const CompiledCircuit &g) {
    first_ = g.child_list_first.data();
    shared_ = g.child_list_shared.data();
  }
  // The lowest flat index of a sum node with the same child list as sum node k.
  uint32_t list_of(size_t k) const { return first_[k]; }
  // True when another sum node has the same child list as sum node k.
  bool shared(size_t k) const { return shared_[k] != 0; }

 private:
  const uint32_t *first_ = nullptr;
  const uint8_t *shared_ = nullptr;
};

}  // namespace tavro::expectation
