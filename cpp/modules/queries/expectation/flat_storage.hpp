// The containers of the expectation queries' flat contexts, which a thread
// keeps between calls (core/lent_storage.hpp).
#pragma once

#include <cstddef>
#include <vector>

#include "core/lent_storage.hpp"
#include "flat_tape.hpp"

namespace tavro::expectation {

struct FlatStorage {
  BlockedPairIndex index;
  BasicBlockedPairIndex<double> values_index;
  FlatTape tape;
  std::vector<double> vals, adjoints, cat0, cat1, sum0, sum1;
  PairMap<size_t> shared_cells;
  ScopeIds scope_ids;

  size_t bytes() const;
  static size_t tape_bytes(const FlatTape &tape);
  // Empties every container, keeping its memory.
  void clear();
  // Hands the tape, the largest part, to `dropped`.
  void shed_bulk(FlatStorage &dropped);
};

// Lends the calling thread's kept containers to one context for one call.
using LentStorage = tavro::LentStorage<FlatExpBase, FlatStorage>;

}  // namespace tavro::expectation
