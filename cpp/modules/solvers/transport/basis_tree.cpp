#include "basis_tree.hpp"

#include <algorithm>

namespace tavro::solvers {

void BasisTree::reset(std::size_t n, std::size_t m) {
  n_ = n;
  m_ = m;
  // assign_staircase sets every node before anything reads it: sizing is all
  // a solve needs, which spares the thread-kept state a fill per vector.
  const std::size_t nodes = n + m;
  for (auto *v : {&parent_, &parent_cell_, &depth_, &next_, &prev_, &size_, &last_}) {
    v->resize(nodes);
  }
  for (auto *v : {&parent_cost_, &flow_, &step_, &potential_}) v->resize(nodes);
  attached_.assign(nodes, 1);
  detached_ = false;
  runs_.resize(4 * nodes + 2);
  row_path_.resize(nodes);  // a path holds distinct nodes
  column_path_.resize(nodes);
  rows_ = columns_ = 0;
  enter_row_ = enter_column_ = 0;
}

void BasisTree::assign_staircase(const std::vector<std::size_t> &cells, const double *flows,
                                 const double *steps, const double *cost) {
  // Walking the staircase from (0, 0) reaches one new row or column per cell,
  // from the node it shares with the cell before: that node is its parent. It
  // is the node reached just before or that node's parent, so the walk reaches
  // the nodes in a preorder of the tree.
  std::size_t *order = runs_.data();  // free until the first pivot
  std::size_t count = 0;
  order[count++] = 0;
  parent_[0] = parent_cell_[0] = kNone;
  parent_cost_[0] = flow_[0] = step_[0] = 0.0;
  // Row and column follow the walk, which spares a division per cell: a step
  // to the next cell of the row adds one to the cell (and cannot leave the
  // row), a step to another row keeps the column.
  std::size_t row = cells.empty() ? 0 : cells[0] / m_;
  std::size_t column = cells.empty() ? 0 : cells[0] % m_;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const std::size_t cell = cells[k];
    const bool same_row = k == 0 || (cell == cells[k - 1] + 1 && column + 1 < m_);
    if (k > 0) {
      if (same_row) {
        ++column;
      } else {
        row = (row + 1) * m_ + column == cell ? row + 1 : (cell - column) / m_;
      }
    }
    const std::size_t child = same_row ? n_ + column : row;
    parent_[child] = same_row ? row : n_ + column;
    parent_cell_[child] = cell;
    parent_cost_[child] = cost[cell];
    flow_[child] = flows[cell];
    step_[child] = steps ? steps[k] : 0.0;
    order[count++] = child;
  }
  for (std::size_t k = 0; k < count; ++k) {
    link(order[k], order[k + 1 == count ? 0 : k + 1]);
    size_[order[k]] = 1;
  }
  // Sizes from the leaves up; a subtree's last node is where its run ends.
  for (std::size_t k = count; k-- > 1;) size_[parent_[order[k]]] += size_[order[k]];
  for (std::size_t k = 0; k < count; ++k) last_[order[k]] = order[k + size_[order[k]] - 1];
  depth_[0] = 0;
  potential_[0] = 0.0;
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t node = order[k], up = parent_[node];
    depth_[node] = depth_[up] + 1;
    potential_[node] = parent_cost_[node] - potential_[up];
  }
}

bool BasisTree::find_loop(std::size_t row, std::size_t column) {
  enter_row_ = row;
  enter_column_ = column;
  // Local pointers and counts: the paths are written without the vectors'
  // bookkeeping, and nothing stored to them makes the tree reload.
  const std::size_t *parent = parent_.data();
  std::size_t *row_path = row_path_.data(), *column_path = column_path_.data();
  std::size_t rows = 0, columns = 0;
  std::size_t a = row, b = n_ + column;
  for (const std::size_t end : {a, b}) {
    if (!attached_[end]) depth_[end] = depth_[parent[end]] + 1;
  }
  // Climb from both ends to the node where their paths to the root meet; a
  // parent is one level up.
  std::size_t depth_a = depth_[a], depth_b = depth_[b];
  for (; depth_a > depth_b; --depth_a) {
    row_path[rows++] = a;
    a = parent[a];
  }
  for (; depth_b > depth_a; --depth_b) {
    column_path[columns++] = b;
    b = parent[b];
  }
  bool met = true;
  while (a != b) {
    if (parent[a] == kNone || parent[b] == kNone) {
      met = false;
      break;
    }
    row_path[rows++] = a;
    a = parent[a];
    column_path[columns++] = b;
    b = parent[b];
  }
  rows_ = rows;
  columns_ = columns;
  return met;
}

void BasisTree::pivot(double entering_flow, const double *cost, std::size_t &leave_row,
                      std::size_t &leave_column, double &left_flow) {
  // Loop positions 1 .. R are the cells joining row_path_[0 .. R) to their
  // parents; positions R + 1 .. R + C those of column_path_[C - 1], ..., [0].
  const std::size_t rows = rows_, columns = columns_;
  double theta = -1.0;
  std::size_t leave_pos = 0;
  for (std::size_t k = 0; k < rows; k += 2) {
    const double x = flow_[row_path_[k]];
    if (theta < 0 || x < theta) {
      theta = x;
      leave_pos = k + 1;
    }
  }
  for (std::size_t t = rows % 2 == 0 ? 1 : 2; t <= columns; t += 2) {
    const double x = flow_[column_path_[columns - t]];
    if (theta < 0 || x < theta) {
      theta = x;
      leave_pos = rows + t;
    }
  }
  exchange<false>(leave_pos, theta, 0.0, entering_flow, cost, leave_row, leave_column, left_flow);
}

std::size_t BasisTree::loop_position(std::size_t node) const {
  // The cell joining `node` to its parent is at loop position k + 1 if node is
  // row_path_[k], at R + C - k if it is column_path_[k].
  const std::size_t rows = rows_, columns = columns_;
  for (std::size_t k = 0; k < rows; ++k) {
    if (row_path_[k] == node) return k + 1;
  }
  for (std::size_t k = 0; k < columns; ++k) {
    if (column_path_[k] == node) return rows + columns - k;
  }
  return 0;
}

std::size_t BasisTree::pivot_lexicographic(const double *cost, double tol) {
  const std::size_t rows = rows_, columns = columns_;
  std::size_t leave_pos = 0, leave_node = kNone;
  const auto smaller = [&](std::size_t a, std::size_t b) {
    return flow_[a] < flow_[b] - tol || (flow_[a] <= flow_[b] + tol && step_[a] < step_[b]);
  };
  for (std::size_t k = 0; k < rows; k += 2) {
    if (leave_node == kNone || smaller(row_path_[k], leave_node)) {
      leave_node = row_path_[k];
      leave_pos = k + 1;
    }
  }
  for (std::size_t t = rows % 2 == 0 ? 1 : 2; t <= columns; t += 2) {
    if (leave_node == kNone || smaller(column_path_[columns - t], leave_node)) {
      leave_node = column_path_[columns - t];
      leave_pos = rows + t;
    }
  }
  std::size_t leave_row, leave_column;
  double left_flow;
  exchange<true>(leave_pos, flow_[leave_node], step_[leave_node], 0.0, cost, leave_row,
                 leave_column, left_flow);
  return leave_row * m_ + leave_column;
}

bool BasisTree::pivot_out(std::size_t node, const double *cost) {
  const std::size_t position = loop_position(node);
  if (position == 0 || position % 2 == 1) return false;
  std::size_t leave_row, leave_column;
  double left_flow;
  exchange<true>(position, -flow_[node], -step_[node], 0.0, cost, leave_row, leave_column,
                 left_flow);
  return true;
}

template <bool kSteps>
void BasisTree::exchange(std::size_t leave_pos, double theta, double theta_step,
                         double entering_flow, const double *cost, std::size_t &leave_row,
                         std::size_t &leave_column, double &left_flow) {
  const std::size_t enter = enter_row_ * m_ + enter_column_;
  const std::size_t rows = rows_, columns = columns_;
  if (!attached_[enter_row_]) attach(enter_row_);
  if (!attached_[n_ + enter_column_]) attach(n_ + enter_column_);
  entering_flow += theta;
  for (std::size_t k = 0; k < rows; ++k) {
    const std::size_t node = row_path_[k];
    if (k % 2 == 0) {
      flow_[node] -= theta;
      if (kSteps) step_[node] -= theta_step;
    } else {
      flow_[node] += theta;
      if (kSteps) step_[node] += theta_step;
    }
  }
  for (std::size_t t = 1; t <= columns; ++t) {
    const std::size_t node = column_path_[columns - t];
    if ((rows + t) % 2 == 1) {
      flow_[node] -= theta;
      if (kSteps) step_[node] -= theta_step;
    } else {
      flow_[node] += theta;
      if (kSteps) step_[node] += theta_step;
    }
  }

  // The leaving cell joins a node of one of the two paths to its parent; that
  // node's subtree is cut off, and `path` runs from the entering cell's end in
  // it up to that node.
  const bool row_is_cut = leave_pos <= rows;
  const std::size_t *cut_path = row_is_cut ? row_path_.data() : column_path_.data();
  const std::size_t cut_count = row_is_cut ? rows : columns;
  const std::size_t *other_path = row_is_cut ? column_path_.data() : row_path_.data();
  const std::size_t other_count = row_is_cut ? columns : rows;
  const std::size_t path_length = row_is_cut ? leave_pos : rows + columns + 1 - leave_pos;
  const std::size_t *path = cut_path;
  const std::size_t top = path[path_length - 1];
  const std::size_t hang_from = row_is_cut ? n_ + enter_column_ : enter_row_;
  const std::size_t moved = size_[top];
  const std::size_t old_last = last_[top], before = prev_[top], after = next_[old_last];
  // The leaving cell joins `top` and its parent, one a row and one a column.
  const std::size_t old_parent = parent_[top];
  leave_row = top < n_ ? top : old_parent;
  leave_column = (top < n_ ? old_parent : top) - n_;
  left_flow = flow_[top];

  // The cut subtree re-rooted at path[0] in preorder: the run of path[0], then
  // each node up the path with the rest of its old subtree, which is the run
  // before the part already taken and the run after it. Along the way each node
  // up the path takes the parent cell, flow and place of the one below it; its
  // new subtree is the cut subtree but for the old subtree of the one below. The
  // old values of the node below are carried, as they are overwritten.
  const std::size_t last_path = path_length - 1;
  const std::size_t new_last =
      last_path == 0 ? old_last
      : last_[path[last_path - 1]] != old_last ? old_last
                                               : prev_[path[last_path - 1]];
  std::size_t *runs = runs_.data();
  std::size_t run_count = 0;
  std::size_t below = path[0];
  std::size_t below_cell = parent_cell_[below], below_size = size_[below],
              below_last = last_[below];
  double below_cost = parent_cost_[below], below_flow = flow_[below];
  double below_step = kSteps ? step_[below] : 0.0;
  runs[run_count++] = below;
  runs[run_count++] = below_last;
  for (std::size_t t = 1; t < path_length; ++t) {
    const std::size_t node = path[t];
    const std::size_t node_cell = parent_cell_[node], node_size = size_[node],
                      node_last = last_[node];
    const double node_cost = parent_cost_[node], node_flow = flow_[node];
    const double node_step = kSteps ? step_[node] : 0.0;
    runs[run_count++] = node;
    runs[run_count++] = prev_[below];
    if (below_last != node_last) {
      runs[run_count++] = next_[below_last];
      runs[run_count++] = node_last;
    }
    size_[node] = moved - below_size;
    last_[node] = new_last;
    parent_[node] = below;
    parent_cell_[node] = below_cell;
    parent_cost_[node] = below_cost;
    flow_[node] = below_flow;
    if (kSteps) step_[node] = below_step;
    below = node;
    below_cell = node_cell;
    below_size = node_size;
    below_last = node_last;
    below_cost = node_cost;
    below_flow = node_flow;
    below_step = node_step;
  }
  size_[path[0]] = moved;
  last_[path[0]] = new_last;
  parent_[path[0]] = hang_from;
  parent_cell_[path[0]] = enter;
  parent_cost_[path[0]] = cost[enter];
  flow_[path[0]] = entering_flow;
  if (kSteps) step_[path[0]] = theta_step;

  // Subtrees that ended with the cut subtree now end just before it.
  for (std::size_t x = old_parent; x != kNone && last_[x] == old_last; x = parent_[x]) {
    last_[x] = before;
  }
  // Unthread the cut subtree, chain its runs, and thread it in just after
  // `hang_from`, as its first child.
  link(before, after);
  for (std::size_t r = 2; r < run_count; r += 2) link(runs[r - 1], runs[r]);
  const std::size_t hang_next = next_[hang_from];
  link(hang_from, path[0]);
  link(new_last, hang_next);
  if (last_[hang_from] == hang_from) {
    for (std::size_t x = hang_from; x != kNone && last_[x] == hang_from; x = parent_[x]) {
      last_[x] = new_last;
    }
  }
  // The nodes between the leaving cell and the meeting node lose the subtree;
  // those between the entering cell and the meeting node gain it.
  for (std::size_t t = path_length; t < cut_count; ++t) size_[cut_path[t]] -= moved;
  for (std::size_t t = 0; t < other_count; ++t) size_[other_path[t]] += moved;

  // Depths and potentials along the new run, each from its parent's.
  if (moved >= kTwoWalks) {
    settle_in_two_walks(path, path_length, run_count);
  } else {
    std::size_t node = path[0];
    for (std::size_t k = 0; k < moved; ++k, node = next_[node]) {
      const std::size_t up = parent_[node];
      depth_[node] = depth_[up] + 1;
      potential_[node] = parent_cost_[node] - potential_[up];
    }
  }
  // Only the leaving cell's ends and the top of the cut path can have lost
  // their last child (each other node of the path gains the one above it).
  if (detached_) {
    detach_if_leaf(top);
    detach_if_leaf(old_parent);
  }
}

void BasisTree::detach_leaves(bool columns) {
  leaf_first_ = columns ? n_ : 1;  // row 0 is the root
  leaf_end_ = columns ? n_ + m_ : n_;
  // The thread in order, then every node flagged by whether it stays on it:
  // the nodes of the other side, the root, and the nodes with a child.
  std::size_t *order = runs_.data();
  const std::size_t count = n_ + m_;
  std::size_t node = 0;
  for (std::size_t k = 0; k < count; ++k, node = next_[node]) order[k] = node;
  std::fill(attached_.begin() + leaf_first_, attached_.begin() + leaf_end_, 0);
  for (std::size_t k = 1; k < count; ++k) attached_[parent_[order[k]]] = 1;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (attached_[order[k]]) order[kept++] = order[k];
  }
  // Dropping nodes from a preorder leaves a preorder of the nodes kept.
  for (std::size_t k = 0; k < kept; ++k) {
    link(order[k], order[k + 1 == kept ? 0 : k + 1]);
    size_[order[k]] = 1;
  }
  for (std::size_t k = kept; k-- > 1;) size_[parent_[order[k]]] += size_[order[k]];
  for (std::size_t k = 0; k < kept; ++k) last_[order[k]] = order[k + size_[order[k]] - 1];
  detached_ = true;
}

void BasisTree::attach_all() {
  if (!detached_) return;
  for (std::size_t node = leaf_first_; node < leaf_end_; ++node) {
    if (!attached_[node]) attach(node);
  }
  detached_ = false;
}

void BasisTree::attach(std::size_t node) {
  const std::size_t up = parent_[node];
  const std::size_t after = next_[up];
  link(up, node);
  link(node, after);
  attached_[node] = 1;
  size_[node] = 1;
  last_[node] = node;
  depth_[node] = depth_[up] + 1;
  potential_[node] = parent_cost_[node] - potential_[up];
  // Subtrees that ended with its parent now end with it.
  for (std::size_t x = up; x != kNone; x = parent_[x]) {
    ++size_[x];
    if (last_[x] == up) last_[x] = node;
  }
}

void BasisTree::detach_if_leaf(std::size_t node) {
  if (node < leaf_first_ || node >= leaf_end_ || !attached_[node] || size_[node] != 1) return;
  const std::size_t before = prev_[node];
  for (std::size_t x = parent_[node]; x != kNone; x = parent_[x]) {
    --size_[x];
    if (last_[x] == node) last_[x] = before;
  }
  link(before, next_[node]);
  attached_[node] = 0;
}

void BasisTree::settle_in_two_walks(const std::size_t *path, std::size_t path_length,
                                    std::size_t run_count) {
  const auto settle = [this](std::size_t node) {
    const std::size_t up = parent_[node];
    depth_[node] = depth_[up] + 1;
    potential_[node] = parent_cost_[node] - potential_[up];
  };
  // Up the path first: each node hangs from the one below it now.
  for (std::size_t t = 0; t < path_length; ++t) settle(path[t]);
  // Then the runs without their path nodes (a run of path[t] starts with it).
  // Their other nodes hang from that path node or from one another, so the
  // runs do not wait on each other.
  const std::size_t *runs = runs_.data();
  std::size_t r = 0, t = 0;
  const auto next_run = [&](std::size_t &node, std::size_t &last) {
    for (; r < run_count; r += 2) {
      node = runs[r];
      last = runs[r + 1];
      if (t < path_length && node == path[t]) {
        ++t;
        if (node == last) continue;
        node = next_[node];
      }
      r += 2;
      return;
    }
    node = kNone;
  };
  // Two walks at once keep two chains of loads in flight, where one walk
  // would wait on each load in turn.
  std::size_t a, a_last, b, b_last;
  next_run(a, a_last);
  next_run(b, b_last);
  while (a != kNone && b != kNone) {
    settle(a);
    settle(b);
    if (a == a_last) {
      next_run(a, a_last);
    } else {
      a = next_[a];
    }
    if (b == b_last) {
      next_run(b, b_last);
    } else {
      b = next_[b];
    }
  }
  if (a == kNone) {
    a = b;
    a_last = b_last;
  }
  while (a != kNone) {
    settle(a);
    if (a == a_last) {
      next_run(a, a_last);
    } else {
      a = next_[a];
    }
  }
}

void BasisTree::assign_flows(const double *supply, const double *demand,
                             const double *step_supply, const double *step_demand,
                             double *excess) {
  for (int pass = 0; pass < (step_supply ? 2 : 1); ++pass) {
    const double *sup = pass == 0 ? supply : step_supply;
    const double *dem = pass == 0 ? demand : step_demand;
    double *flows = pass == 0 ? flow_.data() : step_.data();
    std::copy(sup, sup + n_, excess);
    for (std::size_t j = 0; j < m_; ++j) excess[n_ + j] = -dem[j];
    // Detached leaves have no child: each adds its own excess to its parent.
    if (detached_) {
      for (std::size_t node = leaf_first_; node < leaf_end_; ++node) {
        if (attached_[node]) continue;
        flows[node] = node < n_ ? excess[node] : -excess[node];
        excess[parent_[node]] += excess[node];
      }
    }
    // Children come after their parent in the thread, so a backward walk sees
    // every subtree whole before its root.
    for (std::size_t node = prev_[0]; node != 0; node = prev_[node]) {
      flows[node] = node < n_ ? excess[node] : -excess[node];
      excess[parent_[node]] += excess[node];
    }
  }
}

}  // namespace tavro::solvers
