/*
 * Measures, empties and exchanges the containers a thread keeps for the flat recursion: bytes and
 * clear cover every member, shed_bulk hands over only the tape and its adjoints, and swap_storage
 * trades the whole storage with the context's valuation and sweep arrays.
 */
#include "modules/queries/morv/flat_storage.hpp"

#include <utility>

#include "modules/queries/morv/context.hpp"

namespace tavro::morv {

size_t FlatStorage::bytes() const {
  return memo.bytes() + capacity_bytes(vals) + capacity_bytes(adjoints) + tape.bytes() +
         side[0].bytes() + side[1].bytes() + work.bytes() + sweep.bytes();
}

void FlatStorage::clear() {
  memo.clear();
  vals.clear();
  adjoints.clear();
  tape.empty();
  for (FlatSide &s : side) s.clear();
  work.clear();
  sweep.clear();
}

// Swapping rather than moving leaves dropped's previous tape and adjoints here, so that memory
// stays in use.
void FlatStorage::shed_bulk(FlatStorage &dropped) {
  std::swap(dropped.tape, tape);
  std::swap(dropped.adjoints, adjoints);
}

void MORVContext::swap_storage(FlatStorage &storage) {
  busy.ensure_idle();
  // The tape's adjoints go with it, and what the valuation recorded with them.
  give_back_flat_adjoints();
  flat.recorded = false;
  std::swap(flat.memo, storage.memo);
  std::swap(flat.vals, storage.vals);
  std::swap(flat.adjoints, storage.adjoints);
  std::swap(flat.tape, storage.tape);
  std::swap(flat.side, storage.side);
  std::swap(flat.work, storage.work);
  std::swap(sweep, storage.sweep);
}

}  // namespace tavro::morv
