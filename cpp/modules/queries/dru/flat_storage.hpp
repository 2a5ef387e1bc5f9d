// The containers of _FlatDRUContext that a thread keeps between calls
// (core/lent_storage.hpp): the public queries lend them to the context of each
// call, so that a call on circuits of the size of the previous one allocates
// and faults in nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/lent_storage.hpp"
#include "flat_context.hpp"

namespace tavro::dru {

struct FlatStorage {
  BlockedPairIndex index;
  std::vector<DRUEntry> tape;
  std::vector<double> vals, adjoints, cat1, sum1, d_cross;
  PlanPool plans;
  std::vector<uint32_t> child_idx;
  PairMap<size_t> cross_blocks, shared_cells;
  ScopeIds scope_ids;

  size_t bytes() const;
  // Empties every container, keeping its memory.
  void clear();
  // Hands the chunks of the plans past the bound to `dropped`, or, when the
  // rest alone is past it, every chunk, the tape and its child blocks: only
  // gradient queries fill them.
  void shed_bulk(FlatStorage &dropped);
};

// Lends the calling thread's kept containers to one context for one call.
using LentStorage = tavro::LentStorage<FlatDRUContext, FlatStorage>;

}  // namespace tavro::dru
