/*
 * Maps pairs of flat indices to numbers through one of two stores, chosen by reset: a page table
 * over 8 x 8 tiles when the tile grid fits kMaxTable, and a FlatPairIndex otherwise. Pages are
 * carved from chunks in order, and each page's table entry is recorded in used_slots. That record
 * lets clear null just those entries and keep the table and the chunks for the next reset.
 */
#include "core/paged_pair_index.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tavro {

PagedPairIndex &PagedPairIndex::operator=(PagedPairIndex &&other) noexcept {
  if (this != &other) {
    paged_ = std::exchange(other.paged_, false);
    pages_per_row_ = std::exchange(other.pages_per_row_, 0);
    pages_ = std::move(other.pages_);
    other.pages_ = Pages{};
    index_ = std::move(other.index_);
    other.index_.clear();
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void PagedPairIndex::reset(size_t n0, size_t n1) {
  clear();
  const size_t rows = (n0 + kTileMask) >> kTileBits, per_row = (n1 + kTileMask) >> kTileBits;
  // Dividing keeps rows * per_row from overflowing; n0 = n1 = 16000 gives 2000 x 2000 = 4,000,000
  // slots, under 2^22, so the index is paged.
  paged_ = rows != 0 && per_row <= kMaxTable / rows;
  if (!paged_) return index_.reset(n0);
  pages_per_row_ = per_row;
  pages_.fit_table(rows * per_row);
}

void PagedPairIndex::clear() {
  paged_ = false;
  pages_per_row_ = 0;
  index_.clear();
  size_ = 0;
  pages_.empty();
}

void PagedPairIndex::Pages::fit_table(size_t slots) {
  if (slots == 0) slots = 1;
  if (table && table_slots >= slots) return;
  table_slots = 0;
  table.reset(static_cast<uint32_t **>(std::calloc(slots, sizeof(uint32_t *))));
  if (!table) throw std::bad_alloc();
  table_slots = slots;
}

uint32_t *PagedPairIndex::Pages::new_page(size_t slot) {
  const size_t n = used_slots.size();
  if (n == chunks.size() * kChunkPages)
    chunks.push_back(std::unique_ptr<uint32_t[]>(new uint32_t[kChunkPages * kPageSize]));
  used_slots.push_back(slot);
  uint32_t *page = chunks[n / kChunkPages].get() + (n % kChunkPages) * kPageSize;
  // A reused page still holds old numbers, and 0 must mean absent.
  std::memset(page, 0, kPageSize * sizeof(uint32_t));
  return page;
}

size_t PagedPairIndex::Pages::bytes() const {
  return table_slots * sizeof(uint32_t *) + chunks.size() * kChunkPages * kPageSize * sizeof(uint32_t) +
         used_slots.capacity() * sizeof(size_t);
}

void PagedPairIndex::Pages::empty() {
  for (size_t slot : used_slots) table.get()[slot] = nullptr;
  used_slots.clear();
}

}  // namespace tavro
