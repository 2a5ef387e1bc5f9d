// Sum nodes that mix the same children in the same order.
//
// In many circuits several sum nodes share one child list (each latent state of
// a variable mixing the states of the same tree child, say). Two sum pairs whose
// nodes share their child lists couple exactly the same child pairs, so the
// recorder finds those pairs once and lets later sum pairs reuse their cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compiled.hpp"

namespace tavro::expectation {

class ChildLists {
 public:
  // Groups the sum nodes of g by child list.
  void build(const CompiledCircuit &g);
  // The lowest flat index of a sum node with the same child list as sum node k.
  uint32_t list_of(size_t k) const { return first_[k]; }
  // True when another sum node has the same child list as sum node k.
  bool shared(size_t k) const { return count_[first_[k]] > 1; }

 private:
  std::vector<uint32_t> first_, count_;
};

}  // namespace tavro::expectation
