/*
 * bytes() totals the capacities, not the sizes, of every pooled vector, plus the indexes' own
 * counts. Since vector clear() keeps capacity, clear() empties the contents but leaves that memory
 * reusable. shed_bulk exchanges tapes with another storage.
 */
#include "flat_storage.hpp"

#include <utility>

namespace tavro::expectation {

size_t FlatStorage::tape_bytes(const FlatTape &tape) {
  return capacity_bytes(tape.entries) + capacity_bytes(tape.child_idx) + capacity_bytes(tape.row_ind) +
         capacity_bytes(tape.col_ind);
}

size_t FlatStorage::bytes() const {
  return index.bytes() + values_index.bytes() + tape_bytes(tape) + capacity_bytes(vals) + capacity_bytes(adjoints) +
         capacity_bytes(cat0) + capacity_bytes(cat1) + capacity_bytes(sum0) + capacity_bytes(sum1) +
         shared_cells.bytes() + scope_ids.bytes();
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
