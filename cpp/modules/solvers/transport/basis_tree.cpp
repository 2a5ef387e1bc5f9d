#include "basis_tree.hpp"

namespace tavro::solvers {

BasisTree::BasisTree(std::size_t n, std::size_t m)
    : n_(n), m_(m), edges_(n + m - 1), head_(n + m, kNone), parent_edge_(n + m, kNone),
      depth_(n + m, 0), potential_(n + m, 0.0) {
  stack_.reserve(n + m);
  loop_cells_.reserve(n + m + 1);
  loop_edges_.reserve(n + m + 1);
  column_side_.reserve(n + m);
}

std::size_t BasisTree::parent_of(std::size_t node) const {
  const Edge &e = edges_[parent_edge_[node]];
  return e.end[1 - side_of(node)];
}

void BasisTree::link(std::size_t e, std::size_t cell) {
  Edge &edge = edges_[e];
  edge.cell = cell;
  edge.end[0] = cell / m_;
  edge.end[1] = n_ + cell % m_;
  for (std::size_t s = 0; s < 2; ++s) {
    const std::size_t node = edge.end[s];
    edge.prev[s] = kNone;
    edge.next[s] = head_[node];
    if (head_[node] != kNone) edges_[head_[node]].prev[s] = e;
    head_[node] = e;
  }
}

void BasisTree::unlink(std::size_t e) {
  Edge &edge = edges_[e];
  for (std::size_t s = 0; s < 2; ++s) {
    if (edge.prev[s] != kNone) {
      edges_[edge.prev[s]].next[s] = edge.next[s];
    } else {
      head_[edge.end[s]] = edge.next[s];
    }
    if (edge.next[s] != kNone) edges_[edge.next[s]].prev[s] = edge.prev[s];
  }
}

void BasisTree::hang(std::size_t root, const double *cost) {
  stack_.clear();
  stack_.push_back(root);
  while (!stack_.empty()) {
    const std::size_t node = stack_.back();
    stack_.pop_back();
    const std::size_t side = side_of(node);
    const std::size_t up = parent_edge_[node];
    if (up == kNone) {
      depth_[node] = 0;
      potential_[node] = 0.0;
    } else {
      const std::size_t parent = edges_[up].end[1 - side];
      depth_[node] = depth_[parent] + 1;
      potential_[node] = cost[edges_[up].cell] - potential_[parent];
    }
    for (std::size_t e = head_[node]; e != kNone; e = edges_[e].next[side]) {
      if (e == up) continue;
      const std::size_t child = edges_[e].end[1 - side];
      parent_edge_[child] = e;
      stack_.push_back(child);
    }
  }
}

void BasisTree::assign(const std::vector<std::size_t> &cells, const double *cost) {
  for (std::size_t e = 0; e < cells.size(); ++e) link(e, cells[e]);
  parent_edge_[0] = kNone;
  hang(0, cost);
}

bool BasisTree::find_loop(std::size_t enter) {
  std::size_t a = enter / m_;       // the entering cell's row
  std::size_t b = n_ + enter % m_;  // and its column
  loop_cells_.assign(1, enter);
  loop_edges_.assign(1, kNone);
  column_side_.clear();
  // Climb from both ends to the node where their paths to the root meet.
  while (depth_[a] > depth_[b]) {
    loop_edges_.push_back(parent_edge_[a]);
    a = parent_of(a);
  }
  while (depth_[b] > depth_[a]) {
    column_side_.push_back(parent_edge_[b]);
    b = parent_of(b);
  }
  while (a != b) {
    if (parent_edge_[a] == kNone || parent_edge_[b] == kNone) return false;
    loop_edges_.push_back(parent_edge_[a]);
    a = parent_of(a);
    column_side_.push_back(parent_edge_[b]);
    b = parent_of(b);
  }
  row_side_ = loop_edges_.size() - 1;
  loop_edges_.insert(loop_edges_.end(), column_side_.rbegin(), column_side_.rend());
  for (std::size_t k = 1; k < loop_edges_.size(); ++k) {
    loop_cells_.push_back(edges_[loop_edges_[k]].cell);
  }
  return true;
}

void BasisTree::pivot(std::size_t leave_pos, const double *cost) {
  const std::size_t enter = loop_cells_[0];
  const std::size_t row = enter / m_;
  const std::size_t column = n_ + enter % m_;
  // The end of the entering cell whose path to the root ran through the leaving
  // cell is cut off with its subtree and hangs from the entering cell instead.
  const std::size_t cut_root = leave_pos <= row_side_ ? row : column;
  const std::size_t e = loop_edges_[leave_pos];
  unlink(e);
  link(e, enter);
  parent_edge_[cut_root] = e;
  hang(cut_root, cost);
}

}  // namespace tavro::solvers
