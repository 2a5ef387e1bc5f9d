/*
 * Keeps, for each first index i0, a small open-addressing table from i1 to a tape index. Keys
 * store i1 + 1 so that zero marks an empty slot, and probing wraps with a power-of-two mask. reset
 * must size the rows before any insert.
 */
#include "pair_index.hpp"

namespace tavro::expectation {

void FlatPairIndex::reset(size_t n0) {
  rows_.clear();
  rows_.resize(n0);
  size_ = 0;
}

void FlatPairIndex::grow(Row &row) {
  const uint32_t capacity = row.capacity == 0 ? 4 : 2 * row.capacity;
  std::unique_ptr<Slot[]> old = std::move(row.slots);
  const uint32_t old_capacity = row.capacity;
  row.slots.reset(new Slot[capacity]);
  row.capacity = capacity;
  for (uint32_t s = 0; s < old_capacity; ++s) {
    if (old[s].key == 0) continue;
    uint32_t t = slot_of(old[s].key, capacity);
    while (row.slots[t].key != 0) t = (t + 1) & (capacity - 1);
    row.slots[t] = old[s];
  }
}

void FlatPairIndex::insert(size_t i0, size_t i1, uint32_t tape_idx) {
  Row &row = rows_[i0];
  // Keeps each row at most half full: at capacity 4, the third insert doubles it to 8.
  if (2 * (row.size + 1) > row.capacity) grow(row);
  const uint32_t key = static_cast<uint32_t>(i1) + 1;
  uint32_t s = slot_of(key, row.capacity);
  while (row.slots[s].key != 0) s = (s + 1) & (row.capacity - 1);
  row.slots[s] = Slot{key, tape_idx};
  ++row.size;
  ++size_;
}

size_t FlatPairIndex::bytes() const {
  size_t total = rows_.capacity() * sizeof(Row);
  for (const Row &row : rows_) total += row.capacity * sizeof(Slot);
  return total;
}

}  // namespace tavro::expectation
