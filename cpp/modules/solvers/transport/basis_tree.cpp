#include "basis_tree.hpp"

namespace tavro::solvers {

BasisTree::BasisTree(std::size_t n, std::size_t m)
    : n_(n), m_(m), parent_(n + m, kNone), parent_cell_(n + m, kNone),
      first_child_(n + m, kNone), next_sibling_(n + m, kNone), prev_sibling_(n + m, kNone),
      depth_(n + m, 0), potential_(n + m, 0.0), stack_(n + m) {
  loop_cells_.reserve(n + m + 1);
  column_side_.reserve(n + m);
}

void BasisTree::add_child(std::size_t parent, std::size_t child) {
  parent_[child] = parent;
  prev_sibling_[child] = kNone;
  next_sibling_[child] = first_child_[parent];
  if (first_child_[parent] != kNone) prev_sibling_[first_child_[parent]] = child;
  first_child_[parent] = child;
}

void BasisTree::remove_child(std::size_t parent, std::size_t child) {
  if (prev_sibling_[child] != kNone) {
    next_sibling_[prev_sibling_[child]] = next_sibling_[child];
  } else {
    first_child_[parent] = next_sibling_[child];
  }
  if (next_sibling_[child] != kNone) prev_sibling_[next_sibling_[child]] = prev_sibling_[child];
}

void BasisTree::update_below(std::size_t top, const double *cost) {
  // Raw pointers: the stores below then cannot be taken to move the arrays.
  const std::size_t *const first_child = first_child_.data();
  const std::size_t *const next_sibling = next_sibling_.data();
  const std::size_t *const parent_cell = parent_cell_.data();
  std::size_t *const depth = depth_.data();
  double *const potential = potential_.data();
  std::size_t *const stack = stack_.data();  // room for every node
  std::size_t size = 0;
  stack[size++] = top;
  while (size != 0) {
    const std::size_t node = stack[--size];
    const std::size_t below = depth[node] + 1;
    const double base = potential[node];
    for (std::size_t c = first_child[node]; c != kNone; c = next_sibling[c]) {
      depth[c] = below;
      potential[c] = cost[parent_cell[c]] - base;
      stack[size++] = c;
    }
  }
}

void BasisTree::assign_staircase(const std::vector<std::size_t> &cells, const double *cost) {
  // Walking the staircase from (0, 0) reaches one new row or column per cell,
  // from the node it shares with the cell before: that node is its parent.
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const std::size_t cell = cells[k];
    const std::size_t row = cell / m_, column = n_ + cell % m_;
    const bool same_row = k == 0 || cells[k - 1] / m_ == cell / m_;
    parent_cell_[same_row ? column : row] = cell;
    if (same_row) {
      add_child(row, column);
    } else {
      add_child(column, row);
    }
  }
  depth_[0] = 0;
  potential_[0] = 0.0;
  update_below(0, cost);
}

bool BasisTree::find_loop(std::size_t enter) {
  std::size_t a = enter / m_;       // the entering cell's row
  std::size_t b = n_ + enter % m_;  // and its column
  loop_cells_.assign(1, enter);
  column_side_.clear();
  // Climb from both ends to the node where their paths to the root meet.
  while (depth_[a] > depth_[b]) {
    loop_cells_.push_back(parent_cell_[a]);
    a = parent_[a];
  }
  while (depth_[b] > depth_[a]) {
    column_side_.push_back(parent_cell_[b]);
    b = parent_[b];
  }
  while (a != b) {
    if (parent_[a] == kNone || parent_[b] == kNone) return false;
    loop_cells_.push_back(parent_cell_[a]);
    a = parent_[a];
    column_side_.push_back(parent_cell_[b]);
    b = parent_[b];
  }
  row_side_ = loop_cells_.size() - 1;
  loop_cells_.insert(loop_cells_.end(), column_side_.rbegin(), column_side_.rend());
  return true;
}

void BasisTree::pivot(std::size_t leave_pos, const double *cost) {
  const std::size_t enter = loop_cells_[0];
  const std::size_t row = enter / m_;
  const std::size_t column = n_ + enter % m_;
  // The end of the entering cell whose path to the root runs through the leaving
  // cell is cut off with its subtree.
  const bool row_is_cut = leave_pos <= row_side_;
  const std::size_t cut = row_is_cut ? row : column;
  const std::size_t leave = loop_cells_[leave_pos];
  // Re-root the cut part at `cut`, hung from the entering cell: the path from
  // `cut` up to the leaving cell turns round, each node becoming the child of the
  // one that was below it.
  std::size_t new_parent = row_is_cut ? column : row;
  std::size_t new_cell = enter;
  std::size_t node = cut;
  for (;;) {
    const std::size_t old_parent = parent_[node];
    const std::size_t old_cell = parent_cell_[node];
    remove_child(old_parent, node);
    parent_cell_[node] = new_cell;
    add_child(new_parent, node);
    if (old_cell == leave) break;
    new_parent = node;
    new_cell = old_cell;
    node = old_parent;
  }
  depth_[cut] = depth_[parent_[cut]] + 1;
  potential_[cut] = cost[enter] - potential_[parent_[cut]];
  update_below(cut, cost);
}

}  // namespace tavro::solvers
