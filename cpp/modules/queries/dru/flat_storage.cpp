#include "flat_storage.hpp"

#include <utility>

namespace tavro::dru {

namespace {

template <class T>
size_t bytes_of(const std::vector<T> &v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

size_t FlatStorage::bytes() const {
  return index.bytes() + bytes_of(tape) + bytes_of(vals) + bytes_of(adjoints) + bytes_of(cat1) +
         bytes_of(sum1) + bytes_of(d_cross) + plans.bytes() + bytes_of(child_idx) +
         cross_blocks.capacity_bytes() + shared_cells.capacity_bytes() + scope_ids.bytes();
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
  // The plans first, the largest part; the tape and its child blocks only when
  // the rest is still past the bound.
  std::swap(dropped.plans, plans);
  if (bytes() <= kKeptStorageBytes) return;
  std::swap(dropped.tape, tape);
  std::swap(dropped.child_idx, child_idx);
}

}  // namespace tavro::dru
