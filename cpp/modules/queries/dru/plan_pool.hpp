// The pool of doubles that holds the sum pairs' plan blocks (plan_block.hpp).
//
// It grows by chunks of 1 MB instead of one vector that doubles: what it holds
// is never moved or copied, and only the memory blocks are written to is ever
// touched, so a call that cannot keep its plans between calls faults in about
// what it needs, once. A block lies inside one chunk; a block larger than a
// chunk gets a chunk of its own. Emptied, the pool keeps its chunks for reuse.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tavro::dru {

class PlanPool {
 public:
  // Room for up to `count` doubles at the end of the pool; its offset goes to
  // `off`. Only what commit() then takes stays in use.
  double *claim(size_t count, size_t &off) {
    while (chunk_ < chunks_.size() && sizes_[chunk_] - used_ < count) next_chunk();
    if (chunk_ == chunks_.size()) {
      const size_t size = std::max(kChunkDoubles, count);
      chunks_.emplace_back(new double[size]);
      sizes_.push_back(size);
    }
    // Chunk and position as the two halves of the offset.
    if (used_ > UINT32_MAX || chunk_ > UINT32_MAX) throw std::bad_alloc();
    off = (chunk_ << 32) | used_;
    return chunks_[chunk_].get() + used_;
  }
  // Takes the first `count` doubles of the room claimed at `off` into use.
  void commit(size_t off, size_t count) { used_ = (off & UINT32_MAX) + count; }

  const double *at(size_t off) const { return chunks_[off >> 32].get() + (off & UINT32_MAX); }

  size_t bytes() const {
    size_t total = 0;
    for (size_t size : sizes_) total += size * sizeof(double);
    return total;
  }
  // Empties the pool, keeping its chunks.
  void clear() { chunk_ = used_ = 0; }
  // Empties the pool and hands its last chunks to `dropped`, an empty pool,
  // until it holds at most `keep` bytes. Allocates nothing that may fail
  // unhandled: where `dropped` cannot make room for them, they are freed here.
  void shed_beyond(size_t keep, PlanPool &dropped) noexcept {
    clear();
    size_t held = bytes(), kept = chunks_.size();
    while (kept > 0 && held > keep) held -= sizes_[--kept] * sizeof(double);
    try {
      dropped.chunks_.reserve(chunks_.size() - kept);
      dropped.sizes_.reserve(chunks_.size() - kept);
      for (size_t c = kept; c < chunks_.size(); ++c) {
        dropped.chunks_.push_back(std::move(chunks_[c]));
        dropped.sizes_.push_back(sizes_[c]);
      }
    } catch (const std::bad_alloc &) {
    }
    chunks_.resize(kept);
    sizes_.resize(kept);
  }

 private:
  static constexpr size_t kChunkDoubles = size_t(1) << 17;

  void next_chunk() {
    ++chunk_;
    used_ = 0;
  }

  std::vector<std::unique_ptr<double[]>> chunks_;
  std::vector<size_t> sizes_;
  size_t chunk_ = 0;  // the chunk blocks are claimed from
  size_t used_ = 0;   // doubles of it in use
};

}  // namespace tavro::dru
