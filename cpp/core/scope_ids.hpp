// Scope ids shared by the nodes of two compiled circuits.
//
// Nodes whose scopes list the same variables in the same order share one id, in
// either circuit, so that the children of two product nodes are compared by id
// rather than by reading their lists, which lie spread over the heap. Equal
// scopes whose hashes collide with another scope may get different ids, which
// only sends their product pairs to the matcher. Built from the circuits'
// compile-time scope classes, afresh for each pair of circuits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/api.hpp"
#include "core/compiled.hpp"

namespace tavro {

class TAVRO_API ScopeIds {
 public:
  void build(const CompiledCircuit &g0, const CompiledCircuit &g1);
  // Forgets the circuits (the ids of side 0 are read from g0's arrays).
  void clear();
  // Bytes held.
  size_t bytes() const { return ids1_.capacity() * sizeof(uint32_t); }
  // Node k of side `side`, a child of a product node.
  uint32_t of(int side, size_t k) const { return side == 0 ? ids0_[k] : ids1_[k]; }

 private:
  const uint32_t *ids0_ = nullptr;  // g0's classes
  std::vector<uint32_t> ids1_;
};

}  // namespace tavro
