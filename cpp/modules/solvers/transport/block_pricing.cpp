#include "block_pricing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavro::solvers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kLine = 64;  // bytes in a cache line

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

// Two doubles side by side. Each operation acts on each lane as the scalar one
// does on a double, so a lane holds exactly the value the scalar code computes.
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));

inline Pair load(const double *p) {
  Pair r;
  std::memcpy(&r, p, sizeof r);
  return r;
}
inline Pair splat(double x) { return Pair{x, x}; }
inline Pair lower(Pair x, Pair low) { return x < low ? x : low; }
inline Pair higher(Pair x, Pair high) { return x > high ? x : high; }

// Bit k set when lane k of the comparison holds.
inline unsigned bits(PairMask m) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_pd(reinterpret_cast<__m128d>(m)));
#else
  return static_cast<unsigned>(m[0] & 1) | static_cast<unsigned>(m[1] & 2);
#endif
}

// The smallest reduced cost (costs[j] - u) - v[j] of a whole block, NaNs ignored.
inline double block_min_reduced_cost(const double *costs, const double *v, double u) {
  static_assert(BlockPricer::kBlock == 8, "a block is four pairs");
  const Pair uu = splat(u);
  const Pair r0 = (load(costs) - uu) - load(v), r1 = (load(costs + 2) - uu) - load(v + 2);
  const Pair r2 = (load(costs + 4) - uu) - load(v + 4), r3 = (load(costs + 6) - uu) - load(v + 6);
  const Pair low = lower(r3, lower(r2, lower(r1, lower(r0, splat(kInf)))));
  return lower(low[1], low[0]);
}

// The smallest reduced cost of a whole row of `count` cells, NaNs ignored.
inline double row_min_reduced_cost(const double *costs, const double *v, double u,
                                   std::size_t count) {
  double low = kInf;
  std::size_t first = 0;
  for (; first + BlockPricer::kBlock <= count; first += BlockPricer::kBlock) {
    low = lower(block_min_reduced_cost(costs + first, v + first, u), low);
  }
  if (first < count) low = lower(min_reduced_cost(costs + first, v + first, u, count - first), low);
  return low;
}

// Bit k set when the bound (mins[k] - u) - vmax[k] of block k < count <= 64 is
// not >= limit (a NaN bound included): the blocks that may hold a cell below it.
inline std::uint64_t blocks_not_above(const double *mins, const double *vmax, std::size_t count,
                                      double u, double limit) {
  const Pair uu = splat(u), ll = splat(limit);
  std::uint64_t mask = 0;
  std::size_t k = 0;
  for (; k + 2 <= count; k += 2) {
    const Pair bound = (load(mins + k) - uu) - load(vmax + k);
    mask |= static_cast<std::uint64_t>(bits(!(bound >= ll))) << k;
  }
  if (k < count) mask |= static_cast<std::uint64_t>(!((mins[k] - u) - vmax[k] >= limit)) << k;
  return mask;
}

// Bit k set when bounds[k], k < count <= 64, is not >= limit (NaN included).
inline std::uint64_t not_above(const double *bounds, std::size_t count, double limit) {
  const Pair ll = splat(limit);
  std::uint64_t mask = 0;
  std::size_t k = 0;
  for (; k + 2 <= count; k += 2) {
    mask |= static_cast<std::uint64_t>(bits(!(load(bounds + k) >= ll))) << k;
  }
  if (k < count) mask |= static_cast<std::uint64_t>(!(bounds[k] >= limit)) << k;
  return mask;
}

inline std::size_t lowest_bit(std::uint64_t mask) {
  return static_cast<std::size_t>(__builtin_ctzll(mask));
}

// The first j < count whose reduced cost (costs[j] - u) - v[j] is target, which
// one cell has (count if none does). The cells are compared 64 at a time into
// a mask, with no branch that depends on where the cell lies.
inline std::size_t first_at(const double *costs, const double *v, double u, std::size_t count,
                            double target) {
  const Pair uu = splat(u), tt = splat(target);
  for (std::size_t base = 0; base < count; base += 64) {
    const std::size_t end = std::min<std::size_t>(count, base + 64);
    std::uint64_t mask = 0;
    std::size_t j = base;
    for (; j + 2 <= end; j += 2) {
      mask |= static_cast<std::uint64_t>(bits((load(costs + j) - uu) - load(v + j) == tt))
              << (j - base);
    }
    if (j < end) {
      mask |= static_cast<std::uint64_t>((costs[j] - u) - v[j] == target) << (j - base);
    }
    if (mask != 0) return base + lowest_bit(mask);
  }
  return count;
}

// The largest of v[0 .. count), NaNs ignored; -inf if there is none.
inline double max_of(const double *v, std::size_t count) {
  Pair high0 = splat(-kInf), high1 = high0;
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    high0 = higher(load(v + j), high0);
    high1 = higher(load(v + j + 2), high1);
  }
  const Pair high = higher(high0, high1);
  double result = higher(high[1], high[0]);
  for (; j < count; ++j) result = higher(v[j], result);
  return result;
}

}  // namespace

void BlockPricer::reset(const double *cost, std::size_t n, std::size_t m) {
  cost_ = cost;
  n_ = n;
  m_ = m;
  blocks_ = (m + kBlock - 1) / kBlock;
  groups_ = (blocks_ + kGroup - 1) / kGroup;
  // Room for the costs from a 64-byte boundary, so that a block of a row whose
  // length is a multiple of kBlock is one cache line.
  priced_room_.resize(n * m + kLine / sizeof(double));
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(priced_room_.data());
  priced_offset_ = (kLine - at % kLine) % kLine / sizeof(double);
  std::copy(cost, cost + n * m, priced_cost());
  direct_ = n * m <= kDirectCells;
  ordered_ = false;
  pricings_ = scanned_ = 0;
  if (direct_) return;  // the minima and the scratch below are not used
  block_min_.assign(n * blocks_, 0.0);
  group_min_.assign(n * groups_, 0.0);
  row_min_.assign(n, 0.0);
  block_vmax_.assign(blocks_, 0.0);
  group_vmax_.assign(groups_, 0.0);
  row_bound_.assign(n, 0.0);
  chunk_bound_.assign((n + 63) / 64, 0.0);
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t b = 0; b < blocks_; ++b) block_min_[i * blocks_ + b] = cost_min_of_block(i, b);
    for (std::size_t g = 0; g < groups_; ++g) group_min_[i * groups_ + g] = block_min_of_group(i, g);
    row_min_[i] = group_min_of_row(i);
  }
}

double BlockPricer::cost_min_of_block(std::size_t row, std::size_t block) const {
  const double *costs = priced_cost() + row * m_;
  const std::size_t end = std::min(m_, (block + 1) * kBlock);
  double low = kInf;
  for (std::size_t j = block * kBlock; j < end; ++j) low = lower(costs[j], low);
  return low;
}

double BlockPricer::block_min_of_group(std::size_t row, std::size_t group) const {
  const double *mins = block_min_.data() + row * blocks_;
  const std::size_t end = std::min(blocks_, (group + 1) * kGroup);
  double low = kInf;
  for (std::size_t b = group * kGroup; b < end; ++b) low = lower(mins[b], low);
  return low;
}

double BlockPricer::group_min_of_row(std::size_t row) const {
  const double *mins = group_min_.data() + row * groups_;
  double low = kInf;
  for (std::size_t g = 0; g < groups_; ++g) low = lower(mins[g], low);
  return low;
}

void BlockPricer::set_basic(std::size_t row, std::size_t column) {
  if (ordered_) column = position_of_[column];
  priced_cost()[row * m_ + column] = kInf;
  if (direct_) return;
  // A minimum can only rise where the one below it held it.
  const std::size_t block = column / kBlock, group = block / kGroup;
  double &block_min = block_min_[row * blocks_ + block];
  double &group_min = group_min_[row * groups_ + group];
  const double old_block = block_min, old_group = group_min;
  block_min = cost_min_of_block(row, block);
  if (old_block != old_group) return;
  group_min = block_min_of_group(row, group);
  if (old_group == row_min_[row]) row_min_[row] = group_min_of_row(row);
}

void BlockPricer::set_nonbasic(std::size_t row, std::size_t column) {
  const double cost = cost_[row * m_ + column];
  if (ordered_) column = position_of_[column];
  priced_cost()[row * m_ + column] = cost;
  if (direct_) return;
  // Minima over one more cost (a NaN changes nothing).
  double &block = block_min_[row * blocks_ + column / kBlock];
  block = lower(cost, block);
  double &group = group_min_[row * groups_ + column / kBlock / kGroup];
  group = lower(cost, group);
  row_min_[row] = lower(cost, row_min_[row]);
}

template <bool kOrdered>
inline void BlockPricer::scan_row(std::size_t row, double ui, const double *v, double &limit,
                                    Found &found) {
  const double *costs = priced_cost() + row * m_;
  if (!kOrdered && blocks_ <= 2) {
    // Short rows: reading every cell costs less than testing block bounds.
    const double low = row_min_reduced_cost(costs, v, ui, m_);
    if (!(low < limit)) return;
    limit = low;
    found = Found{row, first_at(costs, v, ui, m_, low)};
    return;
  }
  const double *mins = block_min_.data() + row * blocks_;
  const double *group_mins = group_min_.data() + row * groups_;
  const double *vmax = block_vmax_.data();
  const double *group_vmax = group_vmax_.data();
  // With the columns in v order, the row's smallest reduced cost found so far
  // and the lowest column at it; `limit` is then just above it, so that later
  // blocks with a cell at it are still read.
  double row_best = kInf;
  std::size_t row_column = 0;
  std::size_t scanned = 0;
  for (std::size_t base = 0; base < groups_; base += 64) {
    const std::size_t count = std::min<std::size_t>(64, groups_ - base);
    // One group is the whole row, whose bound the caller has tested.
    std::uint64_t groups =
        groups_ == 1 ? 1 : blocks_not_above(group_mins + base, group_vmax + base, count, ui, limit);
    for (; groups != 0; groups &= groups - 1) {
      const std::size_t g = base + lowest_bit(groups);
      if (groups_ > 1 && (group_mins[g] - ui) - group_vmax[g] >= limit) continue;  // limit dropped
      const std::size_t first_block = g * kGroup;
      std::uint64_t blocks = blocks_not_above(mins + first_block, vmax + first_block,
                                              std::min(kGroup, blocks_ - first_block), ui, limit);
      for (; blocks != 0; blocks &= blocks - 1) {
        const std::size_t b = first_block + lowest_bit(blocks);
        if ((mins[b] - ui) - vmax[b] >= limit) continue;  // the limit dropped since
        const std::size_t first = b * kBlock;
        const std::size_t cells = std::min(kBlock, m_ - first);
        ++scanned;
        const double low = cells == kBlock
                               ? block_min_reduced_cost(costs + first, v + first, ui)
                               : min_reduced_cost(costs + first, v + first, ui, cells);
        if (!(low < limit)) continue;
        if (!kOrdered) {
          // A strict scan of the block would stop on the first cell at its minimum.
          limit = low;
          found = Found{row, first + first_at(costs + first, v + first, ui, cells, low)};
          continue;
        }
        // A cell below the row's best, or at it (limit is just above it).
        if (low < row_best) row_column = m_;
        row_best = low;
        for (std::size_t p = first; p < first + cells; ++p) {
          if ((costs[p] - ui) - v[p] == low) row_column = std::min(row_column, column_at_[p]);
        }
        limit = std::nextafter(low, kInf);
      }
    }
  }
  scanned_ += scanned;
  if (kOrdered && row_best < kInf) {
    limit = row_best;
    found = Found{row, row_column};
  }
}

bool BlockPricer::price_directly(const double *u, const double *v, double tol,
                                   std::size_t &row, std::size_t &column) const {
  // The first row holding the smallest reduced cost below -tol, then the first
  // cell of that row at it: the cell the strict scan stops on last.
  double best = -tol;
  std::size_t best_row = kNone;
  for (std::size_t i = 0; i < n_; ++i) {
    const double low = row_min_reduced_cost(priced_cost() + i * m_, v, u[i], m_);
    if (low < best) {
      best = low;
      best_row = i;
    }
  }
  if (best_row == kNone) return false;
  const double *costs = priced_cost() + best_row * m_;
  row = best_row;
  column = first_at(costs, v, u[best_row], m_, best);
  return true;
}

bool BlockPricer::price(const double *u, const double *v, double tol, std::size_t &row,
                          std::size_t &column) {
  if (direct_) return price_directly(u, v, tol, row, column);
  if (++pricings_ > kWindow) {
    // Sorted again while ordered; ordered once the bounds prove loose.
    const double read = static_cast<double>(scanned_);
    const double share = read / (static_cast<double>(kWindow) * static_cast<double>(n_ * blocks_));
    if (ordered_ || (blocks_ > 2 && share > kLooseShare)) order_columns(v);
    pricings_ = 1;
    scanned_ = 0;
  }
  if (!ordered_) return price_by_bounds<false>(u, v, tol, row, column);
  double *v_ordered = v_ordered_.data();
  for (std::size_t p = 0; p < m_; ++p) v_ordered[p] = v[column_at_[p]];
  return price_by_bounds<true>(u, v_ordered, tol, row, column);
}

void BlockPricer::order_columns(const double *v) {
  if (!ordered_) {
    column_at_.resize(m_);
    position_of_.resize(m_);
    for (std::size_t j = 0; j < m_; ++j) column_at_[j] = position_of_[j] = j;
    v_ordered_.resize(m_);
    row_scratch_.resize(m_);
    ordered_ = true;
  }
  // The columns by v, a NaN last; each row's costs move from their old
  // positions to the new ones.
  std::vector<std::size_t> &columns = order_scratch_;
  columns.resize(m_);
  for (std::size_t j = 0; j < m_; ++j) columns[j] = j;
  const auto key = [v](std::size_t j) { return std::isnan(v[j]) ? kInf : v[j]; };
  std::sort(columns.begin(), columns.end(), [&](std::size_t a, std::size_t b) {
    const double ka = key(a), kb = key(b);
    return ka < kb || (ka == kb && a < b);
  });
  double *scratch = row_scratch_.data();
  for (std::size_t i = 0; i < n_; ++i) {
    double *costs = priced_cost() + i * m_;
    for (std::size_t p = 0; p < m_; ++p) scratch[p] = costs[position_of_[columns[p]]];
    std::copy(scratch, scratch + m_, costs);
    for (std::size_t b = 0; b < blocks_; ++b) block_min_[i * blocks_ + b] = cost_min_of_block(i, b);
    for (std::size_t g = 0; g < groups_; ++g) group_min_[i * groups_ + g] = block_min_of_group(i, g);
  }
  column_at_.swap(columns);
  for (std::size_t p = 0; p < m_; ++p) position_of_[column_at_[p]] = p;
}

template <bool kOrdered>
bool BlockPricer::price_by_bounds(const double *u, const double *v, double tol,
                                    std::size_t &row, std::size_t &column) {
  for (std::size_t b = 0; b < blocks_; ++b) {
    const std::size_t first = b * kBlock;
    block_vmax_[b] = max_of(v + first, std::min(m_ - first, kBlock));
  }
  double vmax = -kInf;
  for (std::size_t g = 0; g < groups_; ++g) {
    const std::size_t first = g * kGroup;
    group_vmax_[g] = max_of(block_vmax_.data() + first, std::min(blocks_ - first, kGroup));
    vmax = higher(group_vmax_[g], vmax);
  }
  // Row bounds, the smallest of every 64 rows, and the first row with the
  // smallest one, most likely to hold the minimum (none if every bound is NaN
  // or +inf).
  double *bounds = row_bound_.data();
  const double *mins = row_min_.data();
  double seed_bound = kInf;
  for (std::size_t base = 0, chunk = 0; base < n_; base += 64, ++chunk) {
    const std::size_t end = std::min<std::size_t>(base + 64, n_);
    Pair low0 = splat(kInf), low1 = low0;
    std::size_t i = base;
    for (; i + 4 <= end; i += 4) {
      const Pair bound0 = (load(mins + i) - load(u + i)) - splat(vmax);
      const Pair bound1 = (load(mins + i + 2) - load(u + i + 2)) - splat(vmax);
      std::memcpy(bounds + i, &bound0, sizeof bound0);
      std::memcpy(bounds + i + 2, &bound1, sizeof bound1);
      low0 = lower(bound0, low0);
      low1 = lower(bound1, low1);
    }
    const Pair low = lower(low0, low1);
    double chunk_low = lower(low[1], low[0]);
    for (; i < end; ++i) {
      bounds[i] = (mins[i] - u[i]) - vmax;
      chunk_low = lower(bounds[i], chunk_low);
    }
    // A NaN bound is left out: such a row holds no cell that can enter, its
    // reduced costs all being NaN or +inf.
    chunk_bound_[chunk] = chunk_low;
    seed_bound = lower(chunk_low, seed_bound);
  }
  // Starting the strict scan just above a reduced cost s that some cell has (if
  // s < -tol) picks the same cell as starting it at -tol: the cells below the
  // start are then those at or below s, which hold the minimum. That row's
  // smallest reduced cost gives s.
  double limit = -tol;
  std::size_t seed_row = kNone;
  double seed = limit;
  Found seed_cell;
  if (seed_bound < kInf) {
    seed_row = static_cast<std::size_t>(std::find(bounds, bounds + n_, seed_bound) - bounds);
    scan_row<kOrdered>(seed_row, u[seed_row], v, seed, seed_cell);
    if (seed_cell.row != kNone) limit = std::nextafter(seed, kInf);
  }
  Found enter;
  for (std::size_t base = 0, chunk = 0; base < n_; base += 64, ++chunk) {
    if (chunk_bound_[chunk] >= limit) continue;
    const std::size_t count = std::min<std::size_t>(64, n_ - base);
    for (std::uint64_t rows = not_above(bounds + base, count, limit); rows != 0;
         rows &= rows - 1) {
      const std::size_t i = base + lowest_bit(rows);
      if (bounds[i] >= limit) continue;  // the limit dropped since
      if ((rows & (rows - 1)) != 0) {
        // The next row to scan, fetched while this one is.
        const std::size_t next = base + lowest_bit(rows & (rows - 1));
        __builtin_prefetch(group_min_.data() + next * groups_);
        __builtin_prefetch(block_min_.data() + next * blocks_);
      }
      if (i == seed_row) {
        // Scanned already: its smallest reduced cost below -tol, at its first
        // cell, is what scanning it again would find.
        if (seed_cell.row != kNone && seed < limit) {
          limit = seed;
          enter = seed_cell;
        }
        continue;
      }
      scan_row<kOrdered>(i, u[i], v, limit, enter);
    }
  }
  row = enter.row;
  column = enter.column;
  return enter.row != kNone;
}

}  // namespace tavro::solvers
