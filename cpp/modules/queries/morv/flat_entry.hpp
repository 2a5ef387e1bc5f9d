// One record of the flat tape, written by the pair handlers instead of a tape
// entry object while the context records for the compiled-circuit path. Which
// fields a kind fills is told beside each field; `posP`/`posQ` and the child
// positions are flat indices in the compiled circuit of the node's side.
#pragma once

#include <cstddef>
#include <vector>

namespace tavro::morv {

enum PairKind : int {
  kLeafPair = 0,
  kSumPair = 1,
  kProdPair = 2,
  kSumOtherPair = 3,
  kProdOtherPair = 4,
  kSumProdPair = 5,
};

struct MORVEntry {
  int kind = 0;
  int side_P = 0, side_Q = 0;
  size_t posP = 0, posQ = 0;
  size_t n = 0;  // 0: support size of P; 1, 2: children of P; 3, 4, 5: children of the sum/product P
  size_t m = 0;  // 0: support size of Q; 1, 2: children of Q; 5: children of the product Q
  std::vector<int> rows, cols, modes;   // 0: northwest-corner plan steps
  std::vector<double> vals;             // 0: step masses
  std::vector<double> w, pi, rho;       // 1: plan (n*m) and duals
  std::vector<double> V, theta;         // 3, 5: child pair values and weights of P
  std::vector<size_t> child_idx;        // 1, 2: n*m row-major; 3, 4, 5: by child of P
  std::vector<double> d_p, d_q;         // 2: children's expected distances (d_p also 4)
  std::vector<size_t> pchild_pos;       // 2, 4: flat indices of P's children
  std::vector<size_t> qchild_pos;       // 2: flat indices of Q's children
  std::vector<int> row_ind, col_ind;    // 2: the assignment
  double po_d_q = 0.0;                  // 4: expected distance of Q; 5: of the sum node P
  size_t best_idx = 0;                  // 4, 5: the product child coupled with the other node
  int max_winner = 0;                   // 5: 1 when the product option won
  std::vector<double> po_d_p;           // 5: expected distances of the product's children
  std::vector<size_t> po_child_idx;     // 5: tape index of (product child j, sum node)
  std::vector<size_t> po_pchild_pos;    // 5: flat indices of the product's children
};

}  // namespace tavro::morv
