// The flat contexts' map from a pair of flat indices (i0, i1) to a tape index.
//
// One small open-addressing table per flat index i0 of the first circuit: the
// lookups of a sum pair's row (one child of P against every child of Q) stay in
// one table, which a single global table keyed by both indices would scatter
// over its whole size. The tables are carved from large chunks, not allocated
// one by one; a table that grows leaves its old slots behind, at most as many
// as the tables hold in the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/api.hpp"

namespace tavro {

class TAVRO_API FlatPairIndex {
 public:
  // Empties the index and prepares it for first indices below n0.
  void reset(size_t n0);
  void clear();
  const uint64_t *find(size_t i0, size_t i1) const {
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
  void insert(size_t i0, size_t i1, uint64_t tape_idx);
  size_t size() const { return size_; }
  // Bytes held, for benchmarks.
  size_t bytes() const;

 private:
  struct Slot {
    uint32_t key;  // i1 + 1; 0 marks an empty slot (flat indices are below 2**32 - 1)
    uint64_t value;
  };
  struct Row {
    Slot *slots = nullptr;
    uint32_t capacity = 0;  // a power of two, or 0
    uint32_t size = 0;
  };
  static uint32_t slot_of(uint32_t key, uint32_t capacity) {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
  }
  void grow(Row &row);
  // `count` empty slots from the current chunk, or from a new one.
  Slot *carve(size_t count);

  std::vector<Row> rows_;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  Slot *chunk_next_ = nullptr;  // the first free slot of the last chunk
  size_t chunk_left_ = 0;
  size_t slots_ = 0;  // slots in all chunks
  size_t size_ = 0;
};

}  // namespace tavro
