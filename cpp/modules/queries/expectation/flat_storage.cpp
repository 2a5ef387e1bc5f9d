#include "flat_storage.hpp"

#include <utility>

namespace tavro::expectation {

namespace {

template <class T>
size_t bytes_of(const std::vector<T> &v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

size_t FlatStorage::tape_bytes(const FlatTape &tape) {
  return bytes_of(tape.entries) + bytes_of(tape.child_idx) + bytes_of(tape.row_ind) +
         bytes_of(tape.col_ind);
}

size_t FlatStorage::bytes() const {
  return index.bytes() + values_index.bytes() + tape_bytes(tape) + bytes_of(vals) + bytes_of(adjoints) +
         bytes_of(cat0) + bytes_of(cat1) + bytes_of(sum0) + bytes_of(sum1) +
         shared_cells.capacity_bytes() + scope_ids.bytes();
}

void FlatStorage::clear() {
  index.reset(0);
  values_index.reset(0);
  tape.clear();
  for (std::vector<double> *v : {&vals, &adjoints, &cat0, &cat1, &sum0, &sum1}) v->clear();
  shared_cells.clear();
  scope_ids.clear();
}

void FlatStorage::shed_bulk(FlatStorage &dropped) { std::swap(dropped.tape, tape); }

}  // namespace tavro::expectation
