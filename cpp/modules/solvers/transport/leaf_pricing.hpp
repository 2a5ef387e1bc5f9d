// Dantzig pricing for tall and wide problems, where one side far outnumbers
// the other.
//
// A basis of an n-by-m problem is a tree with n + m - 1 cells. On a tall
// problem (n much larger than m) at most m - 1 rows besides the root have more
// than one basic cell; every other row is a leaf of the tree, hung from the one
// column p it has a basic cell in. Its potential is u[i] = cost(i, p) - v[p],
// and its reduced cost in column j is, up to rounding, cost(i, j) - cost(i, p)
// + v[p] - v[j]: a key that stays fixed while the row is a leaf of p, plus an
// offset that all leaves of p share. A wide problem is the same with rows and
// columns exchanged (there a leaf column's potential is v[j] = cost(p, j) - u[p];
// no column is the root).
//
// Below, the side with the leaves is the leaf side and the other the hub side.
// For every pair of hubs (p, t) the leaves of p are kept in a min-heap by the
// key, then by the leaf. A pricing visits only the heap entries whose key plus
// offset comes within a rounding bound of the best reduced cost found so far,
// and evaluates their reduced costs exactly, with the leaf's potential computed
// as the basis tree computes it. Where every cost is an integer small enough
// that potentials and reduced costs are integers computed without rounding,
// key plus offset is the reduced cost itself: there is no rounding bound, and
// an entry that ties with the best in a later cell ends the walk below it
// (costs with many ties would otherwise have every tied entry visited). The
// root and the lines with more than one basic cell are read whole, with their
// potentials from the tree. The cell found is the entering cell of pricer.hpp,
// the one a strict row-major scan picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pricer.hpp"

namespace tavro::solvers {

class LeafPricer final : public Pricer {
 public:
  enum class Side { kNone, kRows, kColumns };

  // The side whose leaves this pricer keeps for an n-by-m problem, if one
  // side is long enough for it to pay: its work per pricing grows with the
  // square of the short side, the block pricer's with n.
  static Side suits(std::size_t n, std::size_t m);

  // Sets the pricer up for an n-by-m cost matrix with no basic cell and
  // leaves on `side`. False when a cost is not finite: the rounding bound needs
  // finite costs.
  bool reset(const double *cost, std::size_t n, std::size_t m, Side side);

  void set_basic(std::size_t row, std::size_t column) override { set(row, column, true); }
  void set_nonbasic(std::size_t row, std::size_t column) override { set(row, column, false); }
  // The heaps are rebuilt at the next pricing.
  void defer_updates() override { stale_ = true; }
  // Reads u and v for the hubs and for the leaf-side lines read whole only.
  bool price(const double *u, const double *v, double tol, std::size_t &row,
             std::size_t &column) override;
  // The heap tops and the lines read whole: about the square of the short
  // side twice.
  std::size_t work() const override { return 2 * hubs_ * hubs_; }
  // The leaves of the leaf side, whose potentials price computes from their hubs'.
  void detach_unread_leaves(BasisTree &tree) const override;

 private:
  struct Entry {
    double key;  // cost(leaf, t) - cost(leaf, p)
    std::uint32_t leaf;
    std::uint32_t stamp;  // the leaf's stamp when it was hung from p
  };
  // The min-heap order of the entries: by key, then by leaf, which within one
  // heap is the order of their cells.
  struct Later {
    bool operator()(const Entry &a, const Entry &b) const {
      return a.key > b.key || (a.key == b.key && a.leaf > b.leaf);
    }
  };
  // The best cell found so far by a pricing.
  struct Best {
    double rc;
    std::size_t cell;  // kNone while there is none
    void offer(double rc_cell, std::size_t at);
  };

  // The cell of a leaf-side line and a hub, and its cost.
  std::size_t cell(std::size_t line, std::size_t hub) const {
    return rows_ ? line * m_ + hub : hub * m_ + line;
  }
  void set(std::size_t row, std::size_t column, bool basic);
  // The hub the line hangs from as a leaf, or hubs_ if it is read whole.
  std::size_t hub_of(std::size_t line) const;
  // Follows a change of the line's basic cells: moves it between the heaps
  // and the lines read whole.
  void update_line(std::size_t line, std::size_t old_hub);
  // Sets the line's hub and appends it to the lines read whole or, a leaf, its
  // entries to the heaps of its hub (not yet in heap order).
  void place(std::size_t line, std::size_t hub);
  void rebuild();
  // Drops the entries of lines that are no longer leaves of the heap's hub,
  // when they outnumber the live ones.
  void compact(std::size_t p, std::size_t t);
  // Pops the entries of lines no longer leaves of p off the heap's top and
  // notes the key of the top left.
  void refresh_top(std::size_t p, std::size_t t);
  bool live(const Entry &e, std::size_t p) const {
    return stamp_[e.leaf] == e.stamp && leaf_of_[e.leaf] == p;
  }
  std::vector<Entry> &heap(std::size_t p, std::size_t t) { return heaps_[p * hubs_ + t]; }
  // The reduced cost of the cell of `line` and hub t, the line's potential
  // being `potential` and the hubs' `hub_potentials`.
  double reduced_cost(std::size_t line, std::size_t t, double potential,
                      const double *hub_potentials) const {
    const double c = cost_[cell(line, t)];
    return rows_ ? (c - potential) - hub_potentials[t] : (c - hub_potentials[t]) - potential;
  }
  // Reads every cell of a line whole.
  void price_line(std::size_t line, double potential, const double *hub_potentials,
                  Best &best) const;

  const double *cost_ = nullptr;
  std::size_t n_ = 0, m_ = 0;
  bool rows_ = true;                // the leaves are rows
  std::size_t lines_ = 0, hubs_ = 0;  // leaf-side and hub-side counts
  double cost_scale_ = 0.0;         // largest |cost|
  bool exact_ = false;              // reduced costs are integers, computed without rounding
  std::vector<double> line_min_;    // smallest cost of each leaf-side line
  bool stale_ = true;
  std::vector<unsigned char> basic_;     // n * m flags
  std::vector<std::uint32_t> degree_;    // basic cells per leaf-side line
  std::vector<std::size_t> hub_sum_;     // sum of their hubs: the hub of a leaf
  std::vector<std::size_t> leaf_of_;     // hub_of as last followed
  std::vector<std::uint32_t> stamp_;
  std::vector<std::size_t> leaves_;  // leaves per hub
  std::vector<std::vector<Entry>> heaps_;
  // The key at the top of each heap, which is always a live entry; +inf for an
  // empty heap and on the diagonal.
  std::vector<double> tops_;
  std::vector<std::uint32_t> whole_;  // leaf-side lines read whole
  std::vector<std::size_t> whole_at_;  // their place in whole_
  std::vector<std::size_t> stack_;     // scratch of a heap walk
};

}  // namespace tavro::solvers
