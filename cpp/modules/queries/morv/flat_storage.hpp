// The containers of the cross-term's flat recursion that a thread keeps between
// calls (core/lent_storage.hpp): the public queries on compiled circuits lend
// them to the context of each call, so that a call on circuits of the size of
// the previous one allocates and faults in nothing.
#pragma once

#include <cstddef>
#include <vector>

#include "core/lent_storage.hpp"
#include "core/paged_pair_index.hpp"
#include "modules/queries/morv/flat_entry.hpp"
#include "modules/queries/morv/flat_sweeps.hpp"
#include "modules/queries/morv/flat_valuation.hpp"
#include "modules/queries/morv/flat_work.hpp"

namespace tavro::morv {

class MORVContext;

// The containers of FlatValuation, and the sweeps' arrays, that outlive a call.
struct FlatStorage {
  PagedPairIndex memo;
  std::vector<double> vals, adjoints;
  MORVTape tape;
  FlatSide side[2];
  FlatWork work;
  SweepArrays sweep;

  size_t bytes() const;
  // Empties every container, keeping its memory.
  void clear();
  // Hands the tape and its adjoints, which only gradient queries fill, to `dropped`.
  void shed_bulk(FlatStorage &dropped);
};

// Lends the calling thread's kept containers to one context for one call.
using LentStorage = tavro::LentStorage<MORVContext, FlatStorage>;

}  // namespace tavro::morv
