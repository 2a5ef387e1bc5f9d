// The basis of the transportation simplex as a rooted spanning tree.
//
// Nodes are the n rows (0 .. n-1) and the m columns (n .. n+m-1); a basic cell
// (i, j) is the edge between row i and column n + j. The tree is rooted at row 0;
// every node keeps its parent, the cell joining it to its parent and that cell's
// cost, its depth and its dual potential. A node's potential is set from its
// parent's alone, potential = cost(cell) - potential(parent), which is how a
// sweep over the basic cells sets it too: the values do not depend on the order
// in which the nodes are visited.
//
// The nodes are also threaded in preorder (a circular doubly linked list) with
// the size and the last node of every subtree, so that a subtree is a run of
// the thread: a pivot moves the cut subtree by relinking a few runs, and its
// potentials are recomputed in one pass along the thread.
//
// On tall problems most rows are leaves hung from a column (on wide ones most
// columns hang from a row), and a pivot that moves their parent would walk all
// of them. There the leaves of that side can be taken off the thread
// (detach_leaves): the thread, the sizes and the last nodes then cover the
// other nodes only, and a detached leaf's depth and potential, which follow from
// its parent's alone, are not kept. A leaf is put back on the thread when a
// pivot reaches it, and taken off again when it has no child left.
#pragma once

#include <cstddef>
#include <vector>

namespace tavro::solvers {

// The index of no node and no cell: the parent of the tree's root, and the
// answer of a search that found no cell.
inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

class BasisTree {
 public:
  // Room for an n-by-m problem: allocates everything the solve will need (or
  // reuses what an earlier, larger problem allocated) and starts afresh.
  void reset(std::size_t n, std::size_t m);

  // Takes the basic cells of the staircase the northwest corner walks, in walk
  // order (each cell shares its row or its column with the one before), with
  // their flows, and computes the potentials.
  // `steps`, if given, are the flows' parts per unit of the perturbation, in
  // walk order, for the lexicographic pivots.
  void assign_staircase(const std::vector<std::size_t> &cells, const double *flows,
                        const double *steps, const double *cost);

  // Takes the rows (columns) without a child, but the root, off the thread,
  // until attach_all puts them back and computes their potentials again.
  void detach_leaves(bool columns);
  void attach_all();

  // u = potentials()[0 .. n), v = potentials()[n .. n+m); a detached leaf's
  // entry is out of date.
  const double *potentials() const { return potential_.data(); }

  // Finds the cycle the non-basic cell (row, column) closes: the entering cell
  // (loop position 0), then the tree path from its row back to its column, so
  // that consecutive cells share a row or a column. False if the path is
  // missing, which cannot happen on a spanning tree.
  bool find_loop(std::size_t row, std::size_t column);

  // Moves theta round the last loop, theta being the flow at the odd position
  // that the scan `theta < 0 || flow < theta` over the odd positions in loop
  // order picks last (the first smallest flow, a negative one never keeping
  // it): the odd positions lose theta, the entering cell (whose flow was
  // `entering_flow`) and the even positions gain it. Then exchanges the cells:
  // the subtree cut off by the leaving cell is hung from the entering cell and
  // its potentials are recomputed; every other node keeps its path to the root,
  // and so its potential. Gives the leaving cell and its flow.
  void pivot(double entering_flow, const double *cost, std::size_t &leave_row,
             std::size_t &leave_column, double &left_flow);

  // The flows of the basic cells for the marginals `supply` and `demand`, by the
  // node each cell joins to its parent: a cell carries what the subtree below it
  // holds beyond its own needs, out of a row, into a column. `excess` is scratch
  // of n + m doubles. With `step_supply` and `step_demand` the steps too.
  void assign_flows(const double *supply, const double *demand, const double *step_supply,
                    const double *step_demand, double *excess);

  // The flow and the step of the cell joining `node` to its parent, and the cell.
  double flow(std::size_t node) const { return flow_[node]; }
  double step(std::size_t node) const { return step_[node]; }
  std::size_t parent_cell(std::size_t node) const { return parent_cell_[node]; }

  // Calls f(x) for every node x of the subtree of `node` (on the thread).
  template <class F>
  void for_each_in_subtree(std::size_t node, F f) const {
    const std::size_t count = size_[node];
    for (std::size_t k = 0; k < count; ++k, node = next_[node]) f(node);
  }

  // The position of the cell joining `node` to its parent on the last loop; 0
  // if it is not on it. Odd positions lose what the entering cell gains, even
  // ones gain it.
  std::size_t loop_position(std::size_t node) const;

  // A pivot of the simplex with the perturbation at its limit: a flow is the
  // pair (flow, step) of its true part and its part per unit of the
  // perturbation, compared lexicographically (true parts within tol of each
  // other counting as equal). Moves the smallest pair at an odd position of the
  // last loop round it, the first in loop order among equals, and exchanges
  // the cells. Returns the leaving cell.
  std::size_t pivot_lexicographic(const double *cost, double tol);

  // Exchanges the entering cell of the last loop for the cell joining `node` to
  // its parent, moving round the loop the flow and step that bring that cell to
  // zero. False if the cell is not on the loop at a position that gains them.
  bool pivot_out(std::size_t node, const double *cost);

 private:
  // Moves theta round the last loop and exchanges the entering cell for the one
  // at loop position leave_pos (see pivot).
  // With kSteps the steps move too, by theta_step.
  template <bool kSteps>
  void exchange(std::size_t leave_pos, double theta, double theta_step, double entering_flow,
                const double *cost, std::size_t &leave_row, std::size_t &leave_column,
                double &left_flow);

  // The depths and potentials of a re-rooted subtree of at least kTwoWalks
  // nodes, whose path is path[0 .. path_length) and whose runs are the first
  // run_count entries of runs_ (see exchange).
  static constexpr std::size_t kTwoWalks = 1024;
  __attribute__((noinline)) void settle_in_two_walks(const std::size_t *path,
                                                     std::size_t path_length,
                                                     std::size_t run_count);

  // Puts a detached leaf back on the thread, as its parent's first child; takes
  // a node of the detached side off it if it is on it and has no child.
  void attach(std::size_t node);
  void detach_if_leaf(std::size_t node);

  // Links b after a in the thread.
  void link(std::size_t a, std::size_t b) {
    next_[a] = b;
    prev_[b] = a;
  }

  std::size_t n_ = 0, m_ = 0;
  std::vector<std::size_t> parent_, parent_cell_;  // kNone at the root
  std::vector<double> parent_cost_;                // cost of parent_cell_
  std::vector<double> flow_;                       // flow of parent_cell_
  std::vector<double> step_;                       // its part per unit of perturbation
  std::vector<std::size_t> depth_;
  std::vector<double> potential_;
  std::vector<std::size_t> next_, prev_;  // the preorder thread, circular
  std::vector<std::size_t> size_;         // number of nodes in each subtree
  std::vector<std::size_t> last_;         // last node of each subtree in the thread
  std::vector<unsigned char> attached_;   // on the thread
  bool detached_ = false;                 // leaves are kept off the thread
  std::size_t leaf_first_ = 0, leaf_end_ = 0;  // the nodes that may be detached
  // The nodes of the last loop below the node where its two sides meet: from the
  // entering cell's row upwards, and from its column upwards.
  // Each has room for every node; rows_ and columns_ are their lengths.
  std::vector<std::size_t> row_path_, column_path_;
  std::size_t rows_ = 0, columns_ = 0;
  std::size_t enter_row_ = 0, enter_column_ = 0;  // of the last loop
  // Scratch: the first and the last node of each run of a re-rooted subtree (at
  // most two runs per node of the cut path, and the run of its first node).
  std::vector<std::size_t> runs_;
};

}  // namespace tavro::solvers
