// The working containers of the flat pair recursion: its explicit stack, the
// child pair values of the frames on it and its handlers' scratch. They are
// empty between calls and hold nothing a result depends on; a thread keeps
// their memory for its next call (flat_storage.hpp), since a deep recursion's
// stack is hundreds of kilobytes that a fresh vector would fault in again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/lent_storage.hpp"

namespace tavro::morv {

// A pair on the stack as its handler takes it: node P at flat position posP
// on side side_P first, node Q at posQ on side side_Q.
struct FlatFrame {
  uint32_t posP, posQ;
  int side_P, side_Q;
  int kind;
  size_t n, m;      // children of P and of Q as the handler counts them (m unused
                    // for kSumOtherPair and kProdOtherPair)
  size_t total;     // child pairs to value
  size_t next = 0;  // the next one
  size_t i = 0, j = 0;  // sum and product pairs: its cell (next = i * m + j)
  size_t area;      // their values, in FlatWork::values
};

struct FlatWork {
  std::vector<FlatFrame> stack;
  std::vector<double> values;  // child pair values of the frames on the stack
  // Scratch of the handlers, reused from pair to pair.
  std::vector<int> lf_rows, lf_cols, lf_modes;  // plan of the latest leaf pair
  std::vector<double> lf_vals;
  std::vector<double> cost, gw_cost, plan, u, v, d_p, d_q;
  std::vector<int> row_ind, col_ind;

  size_t bytes() const {
    size_t total = capacity_bytes(stack);
    for (const auto *c : {&values, &lf_vals, &cost, &gw_cost, &plan, &u, &v, &d_p, &d_q})
      total += capacity_bytes(*c);
    for (const auto *c : {&lf_rows, &lf_cols, &lf_modes, &row_ind, &col_ind})
      total += capacity_bytes(*c);
    return total;
  }
  // Empties every container, keeping its memory.
  void clear() {
    stack.clear();
    for (auto *c : {&values, &lf_vals, &cost, &gw_cost, &plan, &u, &v, &d_p, &d_q}) c->clear();
    for (auto *c : {&lf_rows, &lf_cols, &lf_modes, &row_ind, &col_ind}) c->clear();
  }
};

}  // namespace tavro::morv
