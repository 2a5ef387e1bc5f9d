// A map from a pair of flat indices (i0, i1) to a value (a 32-bit tape index,
// or a double), laid out for recorders whose first indices each meet a handful
// of second indices.
//
// Every flat index i0 of the first circuit owns one block of one cache line at
// a place computed from i0 alone: the keys (i1 + 1, 0 for a free place) of its
// first eight pairs and their values, in the order they came (two lines for
// doubles, the keys and the first four values in the first). A lookup reads
// that line, compares its eight keys at once and needs no hashing and no row
// header to find the block; with 32-bit values the blocks take 64 bytes a
// node, a third of what per-node hash tables at half load take. The pairs of a node
// past its first eight go to a hash table of that node's own (FlatPairIndex),
// read only for full blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/flat_pair_index.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavro {

template <class Value>
class BasicBlockedPairIndex {
 public:
  // Empties the index and prepares it for first indices below n0. Keeps the
  // memory it holds, so that a reused index allocates nothing.
  void reset(size_t n0) {
    blocks_.assign(n0, Block{});
    overflow_.clear();
    overflowing_ = false;
    size_ = 0;
  }
  // Empties the index and frees its memory.
  void release() {
    blocks_ = {};
    overflow_.clear();
    overflowing_ = false;
    size_ = 0;
  }
  size_t rows() const { return blocks_.size(); }
  const Value *find(size_t i0, size_t i1) const {
    const Block &block = blocks_[i0];
    const uint32_t key = static_cast<uint32_t>(i1) + 1;
    const unsigned hit = block.places_of(key);
    if (hit != 0) return &block.values[__builtin_ctz(hit)];
    if (block.keys[kPlaces - 1] == 0 || !overflowing_) return nullptr;  // the block is not full
    return overflow_.find(i0, i1);
  }
  // Inserts a pair that is not present yet.
  void insert(size_t i0, size_t i1, Value value) {
    Block &block = blocks_[i0];
    const unsigned free = block.places_of(0);
    if (free != 0) {
      const unsigned place = __builtin_ctz(free);
      block.keys[place] = static_cast<uint32_t>(i1) + 1;
      block.values[place] = value;
    } else {
      if (!overflowing_) overflow_.reset(blocks_.size());  // its rows, on first use only
      overflowing_ = true;
      overflow_.insert(i0, i1, value);
    }
    ++size_;
  }
  size_t size() const { return size_; }
  // Bytes held, for benchmarks.
  size_t bytes() const {
    return blocks_.capacity() * sizeof(Block) + overflow_.bytes();
  }

 private:
  static constexpr unsigned kPlaces = 8;
  struct alignas(64) Block {
    uint32_t keys[kPlaces] = {};  // i1 + 1, or 0 (flat indices are below 2**32 - 1)
    Value values[kPlaces] = {};
    // Bit p set when keys[p] == key: two vector comparisons where there are.
    unsigned places_of(uint32_t key) const {
#if defined(__SSE2__)
      const __m128i wanted = _mm_set1_epi32(static_cast<int>(key));
      const __m128i *line = reinterpret_cast<const __m128i *>(keys);
      const __m128 low = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(line), wanted));
      const __m128 high = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(line + 1), wanted));
      return static_cast<unsigned>(_mm_movemask_ps(low)) |
             static_cast<unsigned>(_mm_movemask_ps(high)) << 4;
#else
      unsigned mask = 0;
      for (unsigned p = 0; p < kPlaces; ++p) mask |= static_cast<unsigned>(keys[p] == key) << p;
      return mask;
#endif
    }
  };

  std::vector<Block> blocks_;
  BasicFlatPairIndex<Value> overflow_;
  bool overflowing_ = false;  // overflow_ has been reset for the blocks
  size_t size_ = 0;
};

using BlockedPairIndex = BasicBlockedPairIndex<uint32_t>;

}  // namespace tavro
