// The basis of the transportation simplex as a rooted spanning tree.
//
// Nodes are the n rows (0 .. n-1) and the m columns (n .. n+m-1); a basic cell
// (i, j) is the edge between row i and column n + j. The tree is rooted at row 0
// and every node keeps its parent edge, its depth and its dual potential, so that
// the potentials need one traversal of the tree and the pivot cycle is read off
// the parent pointers. A node's potential is set from its parent's alone,
// potential = cost(cell) - potential(parent), which is how a sweep over the basic
// cells sets it too: the values do not depend on the order of the traversal.
#pragma once

#include <cstddef>
#include <vector>

namespace tavro::solvers {

class BasisTree {
 public:
  // Room for an n-by-m problem; allocates everything the solve will need.
  BasisTree(std::size_t n, std::size_t m);

  // Takes the n + m - 1 cells of a spanning basis and computes the potentials.
  void assign(const std::vector<std::size_t> &cells, const double *cost);

  // u = potentials()[0 .. n), v = potentials()[n .. n+m).
  const double *potentials() const { return potential_.data(); }

  // Finds the cycle the non-basic cell `enter` closes: loop()[0] is `enter`, then
  // the tree path from the entering cell's row back to its column, so that
  // consecutive cells share a row or a column. False if the path is missing,
  // which cannot happen on a spanning tree.
  bool find_loop(std::size_t enter);
  const std::vector<std::size_t> &loop() const { return loop_cells_; }

  // Exchanges the last loop's entering cell for the cell at `leave_pos` (odd) of
  // that loop, and recomputes the potentials of the part of the tree that hangs
  // differently afterwards; every other node keeps its path to the root.
  void pivot(std::size_t leave_pos, const double *cost);

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // A basic cell, linked into the edge lists of its row (side 0) and of its
  // column (side 1).
  struct Edge {
    std::size_t cell;
    std::size_t end[2];
    std::size_t next[2];
    std::size_t prev[2];
  };

  std::size_t side_of(std::size_t node) const { return node < n_ ? 0 : 1; }
  std::size_t parent_of(std::size_t node) const;
  void link(std::size_t e, std::size_t cell);
  void unlink(std::size_t e);
  // Sets `root`'s depth and potential from its parent edge (none for the root of
  // the tree), then those of everything below it.
  void hang(std::size_t root, const double *cost);

  std::size_t n_, m_;
  std::vector<Edge> edges_;
  std::vector<std::size_t> head_;         // first edge of each node's list
  std::vector<std::size_t> parent_edge_;  // kNone at the root
  std::vector<std::size_t> depth_;
  std::vector<double> potential_;
  std::vector<std::size_t> stack_;
  std::vector<std::size_t> loop_cells_, loop_edges_, column_side_;
  std::size_t row_side_ = 0;  // loop positions 1 .. row_side_ lie above the entering row
};

}  // namespace tavro::solvers
