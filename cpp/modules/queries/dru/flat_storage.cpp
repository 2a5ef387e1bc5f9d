#include "flat_storage.hpp"

#include <utility>

namespace tavro::dru {

size_t FlatStorage::bytes() const {
  return index.bytes() + capacity_bytes(tape) + capacity_bytes(vals) + capacity_bytes(adjoints) + capacity_bytes(cat1) +
         capacity_bytes(sum1) + capacity_bytes(d_cross) + plans.bytes() + capacity_bytes(child_idx) +
         cross_blocks.bytes() + shared_cells.bytes() + scope_ids.bytes();
}

void FlatStorage::clear() {
  index.reset(0);
  tape.clear();
  for (std::vector<double> *v : {&vals, &adjoints, &cat1, &sum1, &d_cross}) v->clear();
  plans.clear();
  child_idx.clear();
  cross_blocks.clear();
  shared_cells.clear();
  scope_ids.clear();
}

void FlatStorage::shed_bulk(FlatStorage &dropped) {
  // The plans first, the largest part: only the chunks past the bound, so that
  // the next call on circuits of the same size allocates only those again. The
  // tape and its child blocks go, with every chunk, only when the rest is
  // still past the bound.
  const size_t rest = bytes() - plans.bytes();
  if (rest <= kKeptStorageBytes) {
    plans.shed_beyond(kKeptStorageBytes - rest, dropped.plans);
    return;
  }
  std::swap(dropped.plans, plans);
  std::swap(dropped.tape, tape);
  std::swap(dropped.child_idx, child_idx);
}

}  // namespace tavro::dru
