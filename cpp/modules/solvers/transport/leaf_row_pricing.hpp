// Dantzig pricing for tall problems, where rows far outnumber columns.
//
// A basis of an n-by-m problem is a tree with n + m - 1 cells, so at most
// m - 1 rows besides the root have more than one basic cell. Every other row
// is a leaf of the tree, hung from the one column p it has a basic cell in; its
// potential is u[i] = cost(i, p) - v[p], and its reduced cost in column j is,
// up to rounding, cost(i, j) - cost(i, p) + v[p] - v[j]: a key that stays fixed
// while the row is a leaf of p, plus an offset that all leaves of p share.
//
// So for every pair of columns (p, j) the leaves of p are kept in a min-heap by
// that key. A pricing visits only the heap entries whose key plus offset comes
// within a rounding bound of the best reduced cost found so far, and evaluates
// their reduced costs exactly, with u[i] computed as the basis tree computes it.
// The root and the rows with more than one basic cell are read whole, with
// their potentials from the tree. The cell found is the one a strict row-major
// scan picks: the smallest reduced cost below -tol, the first in row-major
// order among equals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro::solvers {

class LeafRowPricer {
 public:
  // Whether an n-by-m problem is tall enough for this pricer to pay: its work
  // per pricing grows with m * m, the block pricer's with n.
  static bool suits(std::size_t n, std::size_t m);

  // Sets the pricer up for an n-by-m cost matrix with no basic cell. False when
  // a cost is not finite: the rounding bound needs finite costs.
  bool reset(const double *cost, std::size_t n, std::size_t m);

  // Marks a cell basic or non-basic again.
  void set_basic(std::size_t row, std::size_t column);
  void set_nonbasic(std::size_t row, std::size_t column);

  // Many cells are about to change: the heaps are rebuilt at the next pricing
  // instead of following each change.
  void rebuild_later() { stale_ = true; }

  // Finds the entering cell for the potentials u (read for the root and the
  // rows with more than one basic cell only) and v: true with its row and
  // column, false when no cell prices below -tol.
  bool price(const double *u, const double *v, double tol, std::size_t &row,
             std::size_t &column);

 private:
  struct Entry {
    double key;  // cost(row, j) - cost(row, p)
    std::uint32_t row;
    std::uint32_t stamp;  // the row's stamp when it became a leaf of p
  };
  // The min-heap order of the entries.
  static bool later(const Entry &a, const Entry &b) { return a.key > b.key; }
  // The best cell found so far by a pricing.
  struct Best {
    double rc;
    std::size_t cell;  // kNone while there is none
    void offer(double rc_cell, std::size_t at);
  };

  // The column the row hangs from as a leaf, or m_ for the root and the rows
  // with more than one basic cell.
  std::size_t leaf_column(std::size_t row) const;
  // Follows a change of the row's basic cells: moves it between the heaps and
  // the list of rows read whole.
  void update_row(std::size_t row, std::size_t old_column);
  void add_leaf(std::size_t row, std::size_t column);
  void rebuild();
  // Drops the entries of rows that are no longer leaves of the heap's column,
  // when they outnumber the live ones.
  void compact(std::size_t p, std::size_t j);
  bool live(const Entry &e, std::size_t p) const {
    return stamp_[e.row] == e.stamp && leaf_of_[e.row] == p;
  }
  std::vector<Entry> &heap(std::size_t p, std::size_t j) { return heaps_[p * m_ + j]; }
  // Every non-basic cell read, for potentials too large for the rounding bound.
  void price_every_cell(const double *u, const double *v, Best &best) const;

  const double *cost_ = nullptr;
  std::size_t n_ = 0, m_ = 0;
  double cost_scale_ = 0.0;  // largest |cost|
  bool stale_ = true;
  std::vector<unsigned char> basic_;     // n * m flags
  std::vector<std::uint32_t> degree_;    // basic cells per row
  std::vector<std::size_t> column_sum_;  // sum of their columns: the column of a leaf
  std::vector<std::size_t> leaf_of_;     // leaf_column as last followed
  std::vector<std::uint32_t> stamp_;
  std::vector<std::size_t> leaves_;  // leaves per column
  std::vector<std::vector<Entry>> heaps_;
  std::vector<std::uint32_t> whole_rows_;  // rows read whole
  std::vector<std::size_t> whole_at_;      // their place in whole_rows_
  std::vector<std::size_t> stack_;         // scratch of a heap walk
};

}  // namespace tavro::solvers
