// The plan and the demand-side duals of a sum pair, kept from the forward sweep
// for the reverse sweep in one block of the context's plan pool.
//
// A transport plan is nonzero on its basis cells only, at most n + m - 1 of its
// n * m cells (15 of 64 for 8 x 8), so a block holds the m duals, one bit per
// cell telling whether the cell holds anything but +0.0, and those cells'
// values in cell order: about a third of the dense plan. Reading a block back
// gives the plan bit for bit (-0.0 is kept as a value).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plan_pool.hpp"

namespace tavro::dru {

// The cells of a plan (`cells` values) that hold anything but +0.0, in cell
// order: their indices into `index` and values into `value`, each with room for
// every cell; returns how many. Each cell is written at the next free place and
// taken only when kept, with no branch per cell.
inline size_t kept_cells(const double *plan, size_t cells, uint32_t *index, double *value) {
  size_t kept = 0;
  for (size_t k = 0; k < cells; ++k) {
    uint64_t bits;
    std::memcpy(&bits, plan + k, sizeof bits);
    index[kept] = static_cast<uint32_t>(k);
    value[kept] = plan[k];
    kept += bits != 0;
  }
  return kept;
}

// Appends the block of a plan of `cells` cells, given by its kept cells (from
// kept_cells), and of its duals (m values) to pool; returns its offset.
inline size_t append_plan_block(PlanPool &pool, size_t cells, const uint32_t *index,
                                const double *value, size_t kept, const double *duals,
                                size_t m) {
  const size_t words = (cells + 63) / 64;
  size_t off;
  double *out = pool.claim(m + words + kept, off);
  std::memcpy(out, duals, m * sizeof(double));
  // The mask words hold bit patterns; +0.0 has every bit clear.
  double *masks = out + m;
  std::fill(masks, masks + words, 0.0);
  for (size_t r = 0; r < kept; ++r) {
    uint64_t mask;
    std::memcpy(&mask, masks + index[r] / 64, sizeof mask);
    mask |= uint64_t(1) << (index[r] % 64);
    std::memcpy(masks + index[r] / 64, &mask, sizeof mask);
  }
  std::memcpy(masks + words, value, kept * sizeof(double));
  pool.commit(off, m + words + kept);
  return off;
}

// fn(k, plan[k]) for the cells k of the block at `block` that hold anything but
// +0.0, in cell order; returns the duals (m values).
template <class Fn>
const double *for_each_kept_cell(const double *block, size_t cells, size_t m, Fn fn) {
  const size_t words = (cells + 63) / 64;
  const double *values = block + m + words;
  for (size_t w = 0; w < words; ++w) {
    uint64_t mask;
    std::memcpy(&mask, block + m + w, sizeof mask);
    for (; mask != 0; mask &= mask - 1) fn(64 * w + static_cast<size_t>(__builtin_ctzll(mask)), *values++);
  }
  return block;
}

// The duals of the block at `block` (m values); the whole plan (cells values)
// is written into `plan`.
inline const double *read_plan_block(const double *block, size_t cells, size_t m, double *plan) {
  std::fill(plan, plan + cells, 0.0);
  return for_each_kept_cell(block, cells, m, [plan](size_t k, double w) { plan[k] = w; });
}

}  // namespace tavro::dru
