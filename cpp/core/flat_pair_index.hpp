// The flat contexts' map from a pair of flat indices (i0, i1) to a tape index.
//
// One small open-addressing table per flat index i0 of the first circuit: the
// lookups of a sum pair's row (one child of P against every child of Q) stay in
// one table, which a single global table keyed by both indices would scatter
// over its whole size. The tables are carved from large chunks, not allocated
// one by one; a table that grows leaves its old slots behind, at most as many
// as the tables hold in the end. The tape index type is a parameter: 32-bit
// indices make a slot of 8 bytes instead of 16, half the memory to fill.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavro {

template <class Value>
class BasicFlatPairIndex {
 public:
  // Empties the index and prepares it for first indices below n0, each table
  // starting at `first_capacity` slots (a power of two): larger first tables
  // spare the copies of growing when most first indices hold several pairs.
  void reset(size_t n0, uint32_t first_capacity = kFirstCapacity) {
    clear();
    rows_.resize(n0);
    first_capacity_ = first_capacity;
  }
  void clear() {
    rows_.clear();
    chunks_.clear();
    chunk_next_ = nullptr;
    chunk_left_ = slots_ = size_ = 0;
  }
  const Value *find(size_t i0, size_t i1) const {
    const Row &row = rows_[i0];
    if (row.capacity == 0) return nullptr;
    const uint32_t key = static_cast<uint32_t>(i1) + 1;
    for (uint32_t s = slot_of(key, row.capacity);; s = (s + 1) & (row.capacity - 1)) {
      const Slot &slot = row.slots[s];
      if (slot.key == key) return &slot.value;
      if (slot.key == 0) return nullptr;
    }
  }
  // Inserts a pair that is not present yet.
  void insert(size_t i0, size_t i1, Value tape_idx) {
    Row &row = rows_[i0];
    if (2 * (row.size + 1) > row.capacity) grow(row);
    const uint32_t key = static_cast<uint32_t>(i1) + 1;
    uint32_t s = slot_of(key, row.capacity);
    while (row.slots[s].key != 0) s = (s + 1) & (row.capacity - 1);
    row.slots[s] = Slot{key, tape_idx};
    ++row.size;
    ++size_;
  }
  size_t size() const { return size_; }
  // Bytes held, for benchmarks.
  size_t bytes() const { return rows_.capacity() * sizeof(Row) + slots_ * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t key;  // i1 + 1; 0 marks an empty slot (flat indices are below 2**32 - 1)
    Value value;
  };
  struct Row {
    Slot *slots = nullptr;
    uint32_t capacity = 0;  // a power of two, or 0
    uint32_t size = 0;
  };
  // A table's first size: 8 slots, one cache line of 8-byte slots.
  static constexpr uint32_t kFirstCapacity = 8;
  // Slots per chunk, or one table when it is larger.
  static constexpr size_t kChunkSlots = size_t(1) << 16;

  static uint32_t slot_of(uint32_t key, uint32_t capacity) {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
  }
  void grow(Row &row) {
    const uint32_t capacity = row.capacity == 0 ? first_capacity_ : 2 * row.capacity;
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
  // `count` empty slots from the current chunk, or from a new one.
  Slot *carve(size_t count) {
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
    std::fill(out, out + count, Slot{0, Value{}});
    return out;
  }

  std::vector<Row> rows_;
  uint32_t first_capacity_ = kFirstCapacity;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  Slot *chunk_next_ = nullptr;  // the first free slot of the last chunk
  size_t chunk_left_ = 0;
  size_t slots_ = 0;  // slots in all chunks
  size_t size_ = 0;
};

using FlatPairIndex = BasicFlatPairIndex<uint64_t>;

}  // namespace tavro
