/*
 * Maps pairs of node indices to numbers: a paged table of row pages carved from pooled chunks, or
 * an index when that table would be too large.
 */
#include "modules/queries/morv/pair_numbers.hpp"

#include <memory>
#include <new>
#include <utility>

namespace tavro::morv {

void PairNumbers::reset(size_t n0, size_t n1) {
  clear();
  const size_t per_row = (n1 + kPageMask) >> kPageBits;
  // The table is used only when n0 * per_row fits kMaxTable, tested by division so the product
  // cannot overflow.
  paged_ = n0 != 0 && per_row <= kMaxTable / n0;
  if (!paged_) return index_.reset(n0);
  pages_per_row_ = per_row;
  const size_t slots = n0 * per_row;
  // calloc starts every page pointer as null, and at least one slot is requested.
  table_.reset(static_cast<uint32_t **>(std::calloc(slots == 0 ? 1 : slots, sizeof(uint32_t *))));
  if (!table_) throw std::bad_alloc();
}

void PairNumbers::clear() {
  paged_ = false;
  pages_per_row_ = 0;
  table_.reset();
  chunks_.clear();
  chunk_left_ = 0;
  index_.clear();
  size_ = 0;
}

uint32_t *PairNumbers::new_page() {
  if (chunk_left_ == 0) {
    auto chunk = std::make_unique<uint32_t[]>(kChunkPages * kPageSize);  // zeroed
    chunks_.push_back(std::move(chunk));
    chunk_left_ = kChunkPages;
  }
  --chunk_left_;
  // Pages are handed out from the end of the newest chunk, which starts zeroed.
  return chunks_.back().get() + chunk_left_ * kPageSize;
}

}  // namespace tavro::morv
