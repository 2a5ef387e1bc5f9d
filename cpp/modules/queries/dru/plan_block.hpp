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
#include <vector>

#include "plan_pool.hpp"

namespace tavro::dru {

// Appends the block of plan (cells values) and duals (m values) to pool;
// returns its offset.
inline size_t append_plan_block(PlanPool &pool, const double *plan, size_t cells,
                                const double *duals, size_t m) {
  const size_t words = (cells + 63) / 64;
  size_t off;
  // Room for every cell, cut to the kept ones below: each cell is written at
  // the next free place and taken only when kept, with no branch per cell.
  double *out = pool.claim(m + words + cells, off);
  std::memcpy(out, duals, m * sizeof(double));
  double *values = out + m + words;
  size_t kept = 0;
  for (size_t w = 0; w < words; ++w) {
    uint64_t mask = 0;
    const size_t end = std::min(cells, 64 * (w + 1));
    for (size_t k = 64 * w; k < end; ++k) {
      uint64_t bits;
      std::memcpy(&bits, plan + k, sizeof bits);
      const uint64_t nonzero = bits != 0;
      mask |= nonzero << (k - 64 * w);
      values[kept] = plan[k];
      kept += nonzero;
    }
    std::memcpy(out + m + w, &mask, sizeof mask);
  }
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
