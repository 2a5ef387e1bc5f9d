/*
 * Gives FlatPairIndex its members: per-first-index open-addressing tables of (i1 + 1, tape index)
 * slots carved from shared chunks. insert grows a table before it would pass half full. grow
 * carves a larger block and rehashes into it, leaving the old block unused.
 */
#include "core/flat_pair_index.hpp"

#include <algorithm>

namespace tavro {

namespace {

// Slots per chunk: 512 KiB, or one table when it is larger.
constexpr size_t kChunkSlots = size_t(1) << 16;

}  // namespace

void FlatPairIndex::reset(size_t n0) {
  clear();
  rows_.resize(n0);
}

void FlatPairIndex::clear() {
  rows_.clear();
  chunks_.clear();
  chunk_next_ = nullptr;
  chunk_left_ = slots_ = size_ = 0;
}

FlatPairIndex::Slot *FlatPairIndex::carve(size_t count) {
  // A request that does not fit starts a new chunk; the unused rest of the old chunk is never
  // handed out again.
  if (count > chunk_left_) {
    const size_t slots = std::max(kChunkSlots, count);
    chunks_.emplace_back(new Slot[slots]);
    chunk_next_ = chunks_.back().get();
    chunk_left_ = slots;
    slots_ += slots;
  }
  Slot *out = chunk_next_;
  chunk_next_ += count;
  chunk_left_ -= count;
  std::fill(out, out + count, Slot{0, 0});
  return out;
}

void FlatPairIndex::grow(Row &row) {
  // The first capacity is 4, then it doubles, so it stays a power of two and & (capacity - 1)
  // wraps probes. Example: a third insert into capacity 4 needs 2 * 3 = 6 > 4, so the table grows
  // to 8.
  const uint32_t capacity = row.capacity == 0 ? 4 : 2 * row.capacity;
  Slot *old = row.slots;
  const uint32_t old_capacity = row.capacity;
  row.slots = carve(capacity);
  row.capacity = capacity;
  for (uint32_t s = 0; s < old_capacity; ++s) {
    if (old[s].key == 0) continue;
    uint32_t t = slot_of(old[s].key, capacity);
    while (row.slots[t].key != 0) t = (t + 1) & (capacity - 1);
    row.slots[t] = old[s];
  }
}

void FlatPairIndex::insert(size_t i0, size_t i1, uint64_t tape_idx) {
  Row &row = rows_[i0];
  if (2 * (row.size + 1) > row.capacity) grow(row);
  const uint32_t key = static_cast<uint32_t>(i1) + 1;
  uint32_t s = slot_of(key, row.capacity);
  while (row.slots[s].key != 0) s = (s + 1) & (row.capacity - 1);
  row.slots[s] = Slot{key, tape_idx};
  ++row.size;
  ++size_;
}

size_t FlatPairIndex::bytes() const {
  return rows_.capacity() * sizeof(Row) + slots_ * sizeof(Slot);
}

}  // namespace tavro
