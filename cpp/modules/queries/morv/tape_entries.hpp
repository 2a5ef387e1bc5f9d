// The tape entries of the cross-term: one class per pair kind, recorded by the
// pair handlers while the context records on the object tape. Each keeps the
// discrete choices of the forward evaluation (plans, duals, assignments, best
// children, winning option) so that its reverse rule differentiates the value
// formula with those choices frozen. Every vector is the entry's own copy.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

#include "core/engine.hpp"

namespace tavro::morv {

namespace nb = nanobind;

class MORVContext;

// Two leaves: the northwest-corner plan of their tables.
struct LeafEntry : TapeEntry {
  size_t n = 0, m = 0;          // support sizes of P and Q
  int p_scope = 0, q_scope = 0; // their variables
  std::vector<int> rows, cols;  // value of P and of Q moved by each plan step
  std::vector<double> vals;     // mass of each step
  std::vector<int> modes;       // per-step record for nw_backward_marginals
  void backward(CoupleContext &ctx, double g) override;
};

// Two sum nodes: the transport plan between their weights and its duals.
struct SumSumEntry : TapeEntry {
  size_t n = 0, m = 0;             // numbers of children of P and Q
  std::vector<double> w;           // plan, n*m row-major
  std::vector<double> pi, rho;     // duals of the rows (P's children) and columns (Q's)
  std::vector<size_t> child_idx;   // tape index of child pair (i, j) at i*m + j
  void backward(CoupleContext &ctx, double g) override;
};

// Two product nodes, P with at least as many children as Q: the assignment.
struct ProdProdEntry : TapeEntry {
  size_t n = 0, m = 0;
  std::vector<double> d_p, d_q;       // expected distances of the children
  nb::list p_children, q_children;    // the children, in order
  std::vector<int> row_ind, col_ind;  // assigned child pairs
  std::vector<size_t> child_idx;      // tape index of child pair (i, j) at i*m + j
  void backward(CoupleContext &ctx, double g) override;
};

// A sum node P with a leaf Q: the mixture over P's children.
struct SumOtherEntry : TapeEntry {
  size_t nc = 0;
  std::vector<double> theta;      // P's weights
  std::vector<double> V;          // value of (child i of P, Q)
  std::vector<size_t> child_idx;  // tape index of (child i of P, Q)
  void backward(CoupleContext &ctx, double g) override;
};

// A product node P with a leaf Q: Q coupled with P's best child.
struct ProdOtherEntry : TapeEntry {
  size_t nc = 0;
  std::vector<double> d_p;        // expected distances of P's children
  double d_q = 0.0;               // expected distance of Q
  size_t best_idx = 0;            // the child of P coupled with Q
  std::vector<size_t> child_idx;  // tape index of (child i of P, Q)
  void backward(CoupleContext &ctx, double g) override;
};

// A sum node (P) with a product node (Q): the larger of the two options.
struct MaxSumProdEntry : TapeEntry {
  int max_winner = 0;  // 0: the sum option won, 1: the product option
  nb::object sum_node;
  int sum_side = 0;
  size_t so_nc = 0;
  std::vector<double> so_theta, so_V;
  std::vector<size_t> so_child_idx;  // tape index of (child i of the sum, product)
  nb::object prod_node;
  int prod_side = 0;
  size_t po_nc = 0;
  std::vector<double> po_d_p;        // expected distances of the product's children
  double po_d_q = 0.0;               // expected distance of the sum node
  size_t po_best_idx = 0;
  std::vector<size_t> po_child_idx;  // tape index of (child j of the product, sum)
  void backward(CoupleContext &ctx, double g) override;
};

// The rules shared by the sum-other, product-other and sum-product entries
// (reverse_rules.cpp): a sum node mixing over its children, each coupled with
// the other node; a product node whose child best_idx is coupled with the
// other node while the others contribute d_q * d_p[j].
void bw_sum_other(MORVContext &c, const std::vector<double> &theta, const std::vector<double> &V,
                  const std::vector<size_t> &child_idx, size_t nc, const CircuitNode *P_sum,
                  int side_sum, double g);
void bw_prod_other(MORVContext &c, const ProductNode *P_prod, const CircuitNode *Q_other,
                   const std::vector<double> &d_p, double d_q, size_t best_idx,
                   const std::vector<size_t> &child_idx, size_t nc, int side_prod, int side_other,
                   double g);

}  // namespace tavro::morv
