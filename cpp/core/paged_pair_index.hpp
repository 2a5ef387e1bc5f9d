// A map from a pair of flat indices (i0 on side 0, i1 on side 1) to a 32-bit
// number, for recursions that value a large share of all pairs: the
// cross-term's flat recursion numbers every pair it values with it.
//
// Such a recursion over two circuits of a few thousand nodes values millions
// of pairs, and each pair looks up all its child pairs; children of one node
// mostly have neighbouring flat indices. Where the grid of all pairs is small
// enough, the numbers live in pages of 8 x 8 neighbouring pairs, made on first
// use, found through a table of ceil(n0 / 8) * ceil(n1 / 8) page pointers: a
// lookup is two loads, and a node's child pairs share a few cache lines, as
// do the pairs along the diagonal that two chains of nodes value.
// Pages are carved from large chunks. Larger grids (deep chains of 100,000
// nodes value few of their pairs) use FlatPairIndex, which holds only the
// pairs valued.
//
// The table and the chunks are megabytes that a fresh index would fault in
// page by page on every call, twice for a table entry read before it is
// written. So clearing the index zeroes what it gave out and keeps that
// memory, for a thread that keeps an emptied index between calls
// (core/lent_storage.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/api.hpp"
#include "core/flat_pair_index.hpp"

namespace tavro {

class TAVRO_API PagedPairIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  PagedPairIndex() = default;
  PagedPairIndex(PagedPairIndex &&other) noexcept { *this = std::move(other); }
  PagedPairIndex &operator=(PagedPairIndex &&other) noexcept;

  // Empties the index and prepares it for pairs below (n0, n1).
  void reset(size_t n0, size_t n1);
  // Empties the index, keeping its pages' memory.
  void clear();
  // The memory held.
  size_t bytes() const { return pages_.bytes() + index_.bytes(); }

  uint32_t find(size_t i0, size_t i1) const {
    if (!paged_) {
      const uint64_t *num = index_.find(i0, i1);
      return num ? static_cast<uint32_t>(*num) : kNone;
    }
    const uint32_t *page = pages_.table.get()[slot_of(i0, i1)];
    return page ? page[cell_of(i0, i1)] - 1 : kNone;  // 0 marks an absent pair
  }
  // Inserts a pair that is not present yet; num is below kNone.
  void insert(size_t i0, size_t i1, uint32_t num) {
    if (!paged_) {
      index_.insert(i0, i1, num);
    } else {
      const size_t slot = slot_of(i0, i1);
      uint32_t *&page = pages_.table.get()[slot];
      if (!page) page = pages_.new_page(slot);
      page[cell_of(i0, i1)] = num + 1;
    }
    ++size_;
  }
  size_t size() const { return size_; }

 private:
  // A page is a tile of 8 x 8 pairs: 8 neighbouring i0 by 8 neighbouring i1.
  static constexpr unsigned kTileBits = 3;
  static constexpr size_t kTileMask = (size_t(1) << kTileBits) - 1;
  static constexpr size_t kPageSize = size_t(1) << (2 * kTileBits);

  size_t slot_of(size_t i0, size_t i1) const {
    return (i0 >> kTileBits) * pages_per_row_ + (i1 >> kTileBits);
  }
  static size_t cell_of(size_t i0, size_t i1) {
    return ((i0 & kTileMask) << kTileBits) | (i1 & kTileMask);
  }
  static constexpr size_t kMaxTable = size_t(1) << 22;  // page pointers: 32 MiB

  // The page table and the chunks its pages are carved from. Outside an index
  // in use, every table entry is null. A page is zeroed as it is given out,
  // where the cross-term's recursion runs without the interpreter lock, so
  // emptying the index (with the lock held) only nulls the table entries it
  // gave pages.
  struct Pages {
    static constexpr size_t kChunkPages = 1024;  // 256 KiB per chunk
    struct Free {
      void operator()(void *p) const { std::free(p); }
    };

    // Zeroed by calloc, so a large table costs only the pages it touches.
    std::unique_ptr<uint32_t *[], Free> table;
    size_t table_slots = 0;
    std::vector<std::unique_ptr<uint32_t[]>> chunks;
    std::vector<size_t> used_slots;  // the table entries given a page, in order

    // Makes the table at least `slots` long; a longer table is kept.
    void fit_table(size_t slots);
    uint32_t *new_page(size_t slot);
    size_t bytes() const;
    // Nulls the table entries given pages, keeping the memory.
    void empty();
  };

  bool paged_ = false;
  size_t pages_per_row_ = 0;
  Pages pages_;
  FlatPairIndex index_;
  size_t size_ = 0;
};

}  // namespace tavro
