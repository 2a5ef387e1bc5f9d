#include "leaf_pricing.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "basis_tree.hpp"

namespace tavro::solvers {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One side is long enough when it holds four times the square of the other.
bool long_enough(std::size_t side, std::size_t other) {
  return other >= 2 && side / 4 / other >= other && side <= UINT32_MAX;
}

// Below this many cells setting up the heaps costs more than they save.
constexpr std::size_t kLeastCells = 4096;

// The smallest of value(0 .. count-1), NaNs ignored (+inf if none), in four
// running minima that do not wait on each other.
template <class Value>
double smallest_of(std::size_t count, Value value) {
  double low[4] = {kInf, kInf, kInf, kInf};
  std::size_t t = 0;
  for (; t + 4 <= count; t += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      const double x = value(t + k);
      low[k] = x < low[k] ? x : low[k];
    }
  }
  for (; t < count; ++t) {
    const double x = value(t);
    low[0] = x < low[0] ? x : low[0];
  }
  return std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
}

}  // namespace

LeafPricer::Side LeafPricer::suits(std::size_t n, std::size_t m) {
  if (n * m <= kLeastCells) return Side::kNone;
  if (long_enough(n, m)) return Side::kRows;
  if (long_enough(m, n)) return Side::kColumns;
  return Side::kNone;
}

void LeafPricer::Best::offer(double rc_cell, std::size_t at) {
  if (rc_cell < rc || (rc_cell == rc && cell != kNone && at < cell)) {
    rc = rc_cell;
    cell = at;
  }
}

bool LeafPricer::reset(const double *cost, std::size_t n, std::size_t m, Side side) {
  cost_ = cost;
  n_ = n;
  m_ = m;
  rows_ = side == Side::kRows;
  lines_ = rows_ ? n : m;
  hubs_ = rows_ ? m : n;
  cost_scale_ = 0.0;
  bool integers = true;
  line_min_.assign(lines_, kInf);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      const double c = cost[i * m + j];
      if (!std::isfinite(c)) return false;
      integers = integers && c == std::trunc(c);
      cost_scale_ = std::max(cost_scale_, std::fabs(c));
      double &low = line_min_[rows_ ? i : j];
      low = std::min(low, c);
    }
  }
  // A potential sums at most n + m costs with signs, and a reduced cost two
  // more costs and a potential: integers below 2^53 are exact doubles.
  exact_ = integers && cost_scale_ * static_cast<double>(2 * (n + m) + 4) <= 0x1p53;
  basic_.assign(n * m, 0);
  degree_.assign(lines_, 0);
  hub_sum_.assign(lines_, 0);
  leaf_of_.assign(lines_, hubs_);
  stamp_.assign(lines_, 0);
  leaves_.assign(hubs_, 0);
  heaps_.resize(hubs_ * hubs_);
  tops_.assign(hubs_ * hubs_, kInf);
  whole_at_.assign(lines_, 0);
  stale_ = true;
  return true;
}

void LeafPricer::detach_unread_leaves(BasisTree &tree) const { tree.detach_leaves(!rows_); }

std::size_t LeafPricer::hub_of(std::size_t line) const {
  // Row 0 is the root of the basis tree, whose potential is not set from a hub.
  const bool root = rows_ && line == 0;
  return !root && degree_[line] == 1 ? hub_sum_[line] : hubs_;
}

void LeafPricer::set(std::size_t row, std::size_t column, bool basic) {
  const std::size_t line = rows_ ? row : column, hub = rows_ ? column : row;
  const std::size_t old_hub = hub_of(line);
  basic_[row * m_ + column] = basic;
  if (basic) {
    ++degree_[line];
    hub_sum_[line] += hub;
  } else {
    --degree_[line];
    hub_sum_[line] -= hub;
  }
  if (!stale_) update_line(line, old_hub);
}

void LeafPricer::update_line(std::size_t line, std::size_t old_hub) {
  const std::size_t hub = hub_of(line);
  if (hub == old_hub) return;
  if (old_hub == hubs_) {
    // Out of the lines read whole (swapped with the last one).
    const std::size_t at = whole_at_[line];
    whole_[at] = whole_.back();
    whole_at_[whole_[at]] = at;
    whole_.pop_back();
  } else {
    --leaves_[old_hub];  // its entries go stale with the new stamp
  }
  ++stamp_[line];
  place(line, hub);
  if (hub != hubs_) {
    for (std::size_t t = 0; t < hubs_; ++t) {
      if (t == hub) continue;
      std::vector<Entry> &h = heap(hub, t);
      std::push_heap(h.begin(), h.end(), Later());
      if (h.size() > 2 * leaves_[hub] + 64) compact(hub, t);
      tops_[hub * hubs_ + t] = h[0].key;
    }
  }
  if (old_hub != hubs_) {
    for (std::size_t t = 0; t < hubs_; ++t) {
      if (t == old_hub) continue;
      if (heap(old_hub, t).size() > 2 * leaves_[old_hub] + 64) compact(old_hub, t);
      refresh_top(old_hub, t);
    }
  }
}

void LeafPricer::refresh_top(std::size_t p, std::size_t t) {
  std::vector<Entry> &h = heap(p, t);
  while (!h.empty() && !live(h[0], p)) {
    std::pop_heap(h.begin(), h.end(), Later());
    h.pop_back();
  }
  tops_[p * hubs_ + t] = h.empty() ? kInf : h[0].key;
}

void LeafPricer::place(std::size_t line, std::size_t hub) {
  leaf_of_[line] = hub;
  if (hub == hubs_) {
    whole_at_[line] = whole_.size();
    whole_.push_back(static_cast<std::uint32_t>(line));
    return;
  }
  ++leaves_[hub];
  const double base = cost_[cell(line, hub)];
  const auto leaf = static_cast<std::uint32_t>(line);
  for (std::size_t t = 0; t < hubs_; ++t) {
    if (t != hub) heap(hub, t).push_back(Entry{cost_[cell(line, t)] - base, leaf, stamp_[line]});
  }
}

void LeafPricer::compact(std::size_t p, std::size_t t) {
  std::vector<Entry> &h = heap(p, t);
  h.erase(std::remove_if(h.begin(), h.end(), [&](const Entry &e) { return !live(e, p); }),
          h.end());
  std::make_heap(h.begin(), h.end(), Later());
}

void LeafPricer::rebuild() {
  for (auto &h : heaps_) h.clear();
  std::fill(leaves_.begin(), leaves_.end(), 0);
  whole_.clear();
  for (std::size_t line = 0; line < lines_; ++line) {
    ++stamp_[line];
    place(line, hub_of(line));
  }
  for (std::size_t k = 0; k < heaps_.size(); ++k) {
    std::vector<Entry> &h = heaps_[k];
    std::make_heap(h.begin(), h.end(), Later());
    tops_[k] = h.empty() ? kInf : h[0].key;
  }
  stale_ = false;
}

void LeafPricer::price_line(std::size_t line, double potential, const double *hub_potentials,
                            Best &best) const {
  // The smallest reduced cost of the line's non-basic cells, then the first
  // cell at it.
  const auto priced = [&](std::size_t t) {
    return basic_[cell(line, t)] ? kInf : reduced_cost(line, t, potential, hub_potentials);
  };
  const double line_low = smallest_of(hubs_, priced);
  if (!(line_low <= best.rc)) return;
  for (std::size_t t = 0; t < hubs_; ++t) {
    if (priced(t) == line_low) {
      best.offer(line_low, cell(line, t));
      return;
    }
  }
}

bool LeafPricer::price(const double *u, const double *v, double tol, std::size_t &row,
                       std::size_t &column) {
  if (stale_) rebuild();
  const double *line_potentials = rows_ ? u : v;
  const double *hub_potentials = rows_ ? v : u;
  // A leaf's potential, set from its hub's as the basis tree sets it.
  const auto leaf_potential = [&](std::size_t line, std::size_t p) {
    return cost_[cell(line, p)] - hub_potentials[p];
  };
  Best best{-tol, kNone};
  double hub_scale = 0.0;
  for (std::size_t t = 0; t < hubs_; ++t) hub_scale = std::max(hub_scale, std::fabs(hub_potentials[t]));
  if (!(hub_scale <= 1e300)) {
    // Too large for the rounding bound: every cell is read.
    for (std::size_t line = 0; line < lines_; ++line) {
      const std::size_t p = leaf_of_[line];
      price_line(line, p == hubs_ ? line_potentials[line] : leaf_potential(line, p),
                 hub_potentials, best);
    }
  } else {
    // A leaf's reduced cost differs from key + offset by a few roundings of
    // numbers no larger than the costs and potentials (at most about 30 units
    // in the last place of cost_scale_ + hub_scale, counting the roundings of
    // the threshold itself); the slack is a safe multiple of that.
    const double slack = exact_ ? 0.0 : 128.0 * DBL_EPSILON * (cost_scale_ + hub_scale);
    const auto exact = [&](const Entry &e, std::size_t p, std::size_t t) {
      const double rc = reduced_cost(e.leaf, t, leaf_potential(e.leaf, p), hub_potentials);
      best.offer(rc, cell(e.leaf, t));
    };
    // The top with the smallest key plus offset first: the best is then
    // within the slack of the smallest reduced cost of a leaf, so that few
    // heaps are walked.
    double lowest = kInf;
    std::size_t lowest_hub = kNone;
    for (std::size_t p = 0; p < hubs_; ++p) {
      if (leaves_[p] == 0) continue;
      const double *tops = tops_.data() + p * hubs_;
      const double hub = hub_potentials[p];
      const double hub_low =
          smallest_of(hubs_, [&](std::size_t t) { return tops[t] + (hub - hub_potentials[t]); });
      if (hub_low < lowest) {
        lowest = hub_low;
        lowest_hub = p;
      }
    }
    if (lowest_hub != kNone) {
      const double *tops = tops_.data() + lowest_hub * hubs_;
      const double hub = hub_potentials[lowest_hub];
      std::size_t t = 0;
      while (t < hubs_ && !(tops[t] + (hub - hub_potentials[t]) == lowest)) ++t;
      if (t < hubs_) exact(heap(lowest_hub, t)[0], lowest_hub, t);
    }
    // The lines read whole, but those whose bound is above the best: rounding
    // is monotone, so their smallest cost less their potential and the
    // largest hub potential bound their reduced costs from below.
    double hub_max = -kInf;
    for (std::size_t t = 0; t < hubs_; ++t) hub_max = std::max(hub_max, hub_potentials[t]);
    for (const std::uint32_t line : whole_) {
      const double potential = line_potentials[line];
      const double bound = rows_ ? (line_min_[line] - potential) - hub_max
                                 : (line_min_[line] - hub_max) - potential;
      if (!(bound > best.rc)) price_line(line, potential, hub_potentials, best);
    }
    // Then every entry that may price at or below the best: they form a
    // subtree of the heap from its top.
    for (std::size_t p = 0; p < hubs_; ++p) {
      if (leaves_[p] == 0) continue;
      const double *tops = tops_.data() + p * hubs_;
      for (std::size_t t = 0; t < hubs_; ++t) {
        const double offset = hub_potentials[p] - hub_potentials[t];
        if (tops[t] > (best.rc - offset) + slack) continue;  // +inf on the diagonal
        const std::vector<Entry> &h = heap(p, t);
        stack_.clear();
        stack_.push_back(0);
        while (!stack_.empty()) {
          const std::size_t k = stack_.back();
          stack_.pop_back();
          const Entry &e = h[k];
          if (e.key > (best.rc - offset) + slack) continue;
          // Exact reduced costs: the entries below this one tie with it at
          // best in later cells, or price above it.
          if (exact_ && e.key + offset == best.rc &&
              (best.cell == kNone || cell(e.leaf, t) > best.cell))
            continue;
          if (live(e, p)) exact(e, p, t);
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
