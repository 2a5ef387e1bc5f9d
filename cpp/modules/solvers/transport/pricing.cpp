#include "pricing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::solvers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Minimum and maximum that skip a NaN in the first argument.
inline double lower(double x, double low) { return x < low ? x : low; }
inline double higher(double x, double high) { return x > high ? x : high; }

// The smallest reduced cost (costs[j] - u) - v[j] over j < count, NaNs ignored;
// four independent running minima keep the additions from waiting on each other.
inline double min_reduced_cost(const double *costs, const double *v, double u,
                               std::size_t count) {
  double low0 = kInf, low1 = kInf, low2 = kInf, low3 = kInf;
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    low0 = lower((costs[j] - u) - v[j], low0);
    low1 = lower((costs[j + 1] - u) - v[j + 1], low1);
    low2 = lower((costs[j + 2] - u) - v[j + 2], low2);
    low3 = lower((costs[j + 3] - u) - v[j + 3], low3);
  }
  for (; j < count; ++j) low0 = lower((costs[j] - u) - v[j], low0);
  return lower(lower(low3, low2), lower(low1, low0));
}

}  // namespace

DantzigPricer::DantzigPricer(const double *cost, std::size_t n, std::size_t m)
    : cost_(cost), n_(n), m_(m), blocks_((m + kBlock - 1) / kBlock),
      priced_cost_(cost, cost + n * m), block_min_(n * blocks_), row_min_(n),
      block_vmax_(blocks_), row_bound_(n) {
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t b = 0; b < blocks_; ++b) refresh_block(i, b);
  }
}

void DantzigPricer::refresh_block(std::size_t row, std::size_t block) {
  const double *costs = priced_cost_.data() + row * m_;
  const std::size_t end = std::min(m_, (block + 1) * kBlock);
  double low = kInf;
  for (std::size_t j = block * kBlock; j < end; ++j) low = lower(costs[j], low);
  block_min_[row * blocks_ + block] = low;
  const double *mins = block_min_.data() + row * blocks_;
  low = kInf;
  for (std::size_t b = 0; b < blocks_; ++b) low = lower(mins[b], low);
  row_min_[row] = low;
}

void DantzigPricer::set_basic(std::size_t cell) {
  priced_cost_[cell] = kInf;
  refresh_block(cell / m_, cell % m_ / kBlock);
}

void DantzigPricer::set_nonbasic(std::size_t cell) {
  priced_cost_[cell] = cost_[cell];
  refresh_block(cell / m_, cell % m_ / kBlock);
}

std::size_t DantzigPricer::price(const double *u, const double *v, double tol) {
  double vmax = -kInf;
  for (std::size_t b = 0; b < blocks_; ++b) {
    const std::size_t end = std::min(m_, (b + 1) * kBlock);
    double high = -kInf;
    for (std::size_t j = b * kBlock; j < end; ++j) high = higher(v[j], high);
    block_vmax_[b] = high;
    vmax = higher(high, vmax);
  }
  // Row bounds, and the row with the smallest one, most likely to hold the minimum.
  std::size_t seed_row = kNoCell;
  double seed_bound = kInf;
  for (std::size_t i = 0; i < n_; ++i) {
    const double bound = (row_min_[i] - u[i]) - vmax;
    row_bound_[i] = bound;
    if (bound < seed_bound) {
      seed_bound = bound;
      seed_row = i;
    }
  }
  // Starting the strict scan just above a reduced cost s that some cell has (if
  // s < -tol) picks the same cell as starting it at -tol: the cells below the
  // start are then those at or below s, which hold the minimum. Blocks are
  // pruned from the first row on.
  double best_rc = -tol;
  if (seed_row != kNoCell) {
    const double low = min_reduced_cost(priced_cost_.data() + seed_row * m_, v, u[seed_row], m_);
    if (low < best_rc) best_rc = std::nextafter(low, kInf);
  }
  std::size_t enter = kNoCell;
  for (std::size_t i = 0; i < n_; ++i) {
    // A NaN bound is not >= best_rc: that row or block is scanned.
    if (row_bound_[i] >= best_rc) continue;
    const double ui = u[i];
    const double *costs = priced_cost_.data() + i * m_;
    const double *mins = block_min_.data() + i * blocks_;
    for (std::size_t b = 0; b < blocks_; ++b) {
      if ((mins[b] - ui) - block_vmax_[b] >= best_rc) continue;
      // A strict scan of the block would stop on the first cell at its minimum.
      const std::size_t first = b * kBlock;
      const std::size_t count = std::min(m_ - first, kBlock);
      const double low = min_reduced_cost(costs + first, v + first, ui, count);
      if (!(low < best_rc)) continue;
      std::size_t j = first;
      while ((costs[j] - ui) - v[j] != low) ++j;
      best_rc = low;
      enter = i * m_ + j;
    }
  }
  return enter;
}

}  // namespace tavro::solvers
