#include "leaf_row_pricing.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

namespace tavro::solvers {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

bool LeafRowPricer::suits(std::size_t n, std::size_t m) {
  return m >= 2 && n >= 4 * m * m && n <= UINT32_MAX;
}

void LeafRowPricer::Best::offer(double rc_cell, std::size_t at) {
  if (rc_cell < rc || (rc_cell == rc && cell != kNone && at < cell)) {
    rc = rc_cell;
    cell = at;
  }
}

bool LeafRowPricer::reset(const double *cost, std::size_t n, std::size_t m) {
  cost_ = cost;
  n_ = n;
  m_ = m;
  cost_scale_ = 0.0;
  for (std::size_t k = 0; k < n * m; ++k) {
    if (!std::isfinite(cost[k])) return false;
    cost_scale_ = std::max(cost_scale_, std::fabs(cost[k]));
  }
  basic_.assign(n * m, 0);
  degree_.assign(n, 0);
  column_sum_.assign(n, 0);
  leaf_of_.assign(n, m);
  stamp_.assign(n, 0);
  leaves_.assign(m, 0);
  heaps_.resize(m * m);
  whole_at_.assign(n, 0);
  stale_ = true;
  return true;
}

std::size_t LeafRowPricer::leaf_column(std::size_t row) const {
  return row != 0 && degree_[row] == 1 ? column_sum_[row] : m_;
}

void LeafRowPricer::set_basic(std::size_t row, std::size_t column) {
  const std::size_t old_column = leaf_column(row);
  basic_[row * m_ + column] = 1;
  ++degree_[row];
  column_sum_[row] += column;
  if (!stale_) update_row(row, old_column);
}

void LeafRowPricer::set_nonbasic(std::size_t row, std::size_t column) {
  const std::size_t old_column = leaf_column(row);
  basic_[row * m_ + column] = 0;
  --degree_[row];
  column_sum_[row] -= column;
  if (!stale_) update_row(row, old_column);
}

void LeafRowPricer::update_row(std::size_t row, std::size_t old_column) {
  const std::size_t column = leaf_column(row);
  if (column == old_column) return;
  if (old_column == m_) {
    // Out of the rows read whole (swapped with the last one).
    const std::size_t at = whole_at_[row];
    whole_rows_[at] = whole_rows_.back();
    whole_at_[whole_rows_[at]] = at;
    whole_rows_.pop_back();
  } else {
    --leaves_[old_column];  // its entries go stale with the new stamp
  }
  ++stamp_[row];
  leaf_of_[row] = column;
  if (column == m_) {
    whole_at_[row] = whole_rows_.size();
    whole_rows_.push_back(static_cast<std::uint32_t>(row));
    return;
  }
  add_leaf(row, column);
  for (std::size_t j = 0; j < m_; ++j) {
    if (j == column) continue;
    std::vector<Entry> &h = heap(column, j);
    std::push_heap(h.begin(), h.end(), later);
    if (h.size() > 2 * leaves_[column] + 64) compact(column, j);
  }
  if (old_column != m_) {
    for (std::size_t j = 0; j < m_; ++j) {
      if (j != old_column && heap(old_column, j).size() > 2 * leaves_[old_column] + 64) {
        compact(old_column, j);
      }
    }
  }
}

// Appends the row's entries to the heaps of its column (not yet in heap order).
void LeafRowPricer::add_leaf(std::size_t row, std::size_t column) {
  ++leaves_[column];
  const double *costs = cost_ + row * m_;
  const double base = costs[column];
  const auto r = static_cast<std::uint32_t>(row);
  for (std::size_t j = 0; j < m_; ++j) {
    if (j != column) heap(column, j).push_back(Entry{costs[j] - base, r, stamp_[row]});
  }
}

void LeafRowPricer::compact(std::size_t p, std::size_t j) {
  std::vector<Entry> &h = heap(p, j);
  h.erase(std::remove_if(h.begin(), h.end(), [&](const Entry &e) { return !live(e, p); }),
          h.end());
  std::make_heap(h.begin(), h.end(), later);
}

void LeafRowPricer::rebuild() {
  for (auto &h : heaps_) h.clear();
  std::fill(leaves_.begin(), leaves_.end(), 0);
  whole_rows_.clear();
  for (std::size_t i = 0; i < n_; ++i) {
    ++stamp_[i];
    const std::size_t column = leaf_column(i);
    leaf_of_[i] = column;
    if (column == m_) {
      whole_at_[i] = whole_rows_.size();
      whole_rows_.push_back(static_cast<std::uint32_t>(i));
    } else {
      add_leaf(i, column);
    }
  }
  for (auto &h : heaps_) std::make_heap(h.begin(), h.end(), later);
  stale_ = false;
}

void LeafRowPricer::price_every_cell(const double *u, const double *v, Best &best) const {
  for (std::size_t i = 0; i < n_; ++i) {
    const std::size_t p = leaf_of_[i];
    const double ui = p == m_ ? u[i] : cost_[i * m_ + p] - v[p];
    for (std::size_t j = 0; j < m_; ++j) {
      const std::size_t cell = i * m_ + j;
      if (!basic_[cell]) best.offer((cost_[cell] - ui) - v[j], cell);
    }
  }
}

bool LeafRowPricer::price(const double *u, const double *v, double tol, std::size_t &row,
                          std::size_t &column) {
  if (stale_) rebuild();
  Best best{-tol, kNone};
  double v_scale = 0.0;
  for (std::size_t j = 0; j < m_; ++j) v_scale = std::max(v_scale, std::fabs(v[j]));
  if (!(v_scale <= 1e300)) {
    price_every_cell(u, v, best);
  } else {
    for (const std::uint32_t i : whole_rows_) {
      const double ui = u[i];
      for (std::size_t j = 0; j < m_; ++j) {
        const std::size_t cell = i * m_ + j;
        if (!basic_[cell]) best.offer((cost_[cell] - ui) - v[j], cell);
      }
    }
    // A leaf's reduced cost differs from key + offset by a few roundings of
    // numbers no larger than the costs and potentials (at most about 30 units
    // in the last place of cost_scale_ + v_scale, counting the roundings of the
    // threshold itself); the slack is a safe multiple of that.
    const double slack = 128.0 * DBL_EPSILON * (cost_scale_ + v_scale);
    const auto exact = [&](const Entry &e, std::size_t p, std::size_t j) {
      const double *costs = cost_ + static_cast<std::size_t>(e.row) * m_;
      const double ui = costs[p] - v[p];
      best.offer((costs[j] - ui) - v[j], static_cast<std::size_t>(e.row) * m_ + j);
    };
    // The heap tops first, after dropping the entries of rows gone from the
    // top (the rows that enter the basis are those with the smallest keys):
    // the best is then within the slack of the smallest reduced cost of a
    // leaf, which keeps the walks short.
    for (std::size_t p = 0; p < m_; ++p) {
      if (leaves_[p] == 0) continue;
      for (std::size_t j = 0; j < m_; ++j) {
        if (j == p) continue;
        std::vector<Entry> &h = heap(p, j);
        while (!h.empty() && !live(h[0], p)) {
          std::pop_heap(h.begin(), h.end(), later);
          h.pop_back();
        }
        if (!h.empty()) exact(h[0], p, j);
      }
    }
    // Then every entry that may price at or below the best: they form a
    // subtree of the heap from its top.
    for (std::size_t p = 0; p < m_; ++p) {
      if (leaves_[p] == 0) continue;
      for (std::size_t j = 0; j < m_; ++j) {
        if (j == p) continue;
        const std::vector<Entry> &h = heap(p, j);
        const double offset = v[p] - v[j];
        stack_.clear();
        if (!h.empty()) stack_.push_back(0);
        while (!stack_.empty()) {
          const std::size_t k = stack_.back();
          stack_.pop_back();
          const Entry &e = h[k];
          if (e.key > (best.rc - offset) + slack) continue;
          if (live(e, p)) exact(e, p, j);
          if (2 * k + 1 < h.size()) stack_.push_back(2 * k + 1);
          if (2 * k + 2 < h.size()) stack_.push_back(2 * k + 2);
        }
      }
    }
  }
  if (best.cell == kNone) return false;
  row = best.cell / m_;
  column = best.cell % m_;
  return true;
}

}  // namespace tavro::solvers
