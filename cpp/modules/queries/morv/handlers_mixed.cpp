// Pair handlers for two nodes of different kinds: a sum node with a leaf (the
// mixture over the sum's children), a product node with a leaf (the leaf
// coupled with the best child, the others contributing expected distances),
// and a sum node with a product node (the larger of those two options).
#include <nanobind/nanobind.h>

#include <vector>

#include "modules/queries/morv/choices.hpp"
#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/pair_values.hpp"
#include "modules/queries/morv/recording.hpp"
#include "modules/queries/morv/tape_entries.hpp"

namespace tavro::morv {

namespace {

// Each child of P coupled with Q into V, what of_child(i, child) gives for
// child i into `own` (a sum node's weight, a product node's child's expected
// distance) and, when `rec`, the child pairs' tape indices.
template <class OfChild>
void couple_children(MORVContext &ctx, InternalNode *P, CircuitNode *Q, int sP, int sQ, bool rec,
                     std::vector<double> &V, std::vector<double> &own,
                     std::vector<size_t> &child_idx, OfChild of_child) {
  const size_t nc = P->num_children();
  V.resize(nc);
  own.resize(nc);
  child_idx.resize(rec ? nc : 0);
  for (size_t i = 0; i < nc; ++i) {
    CircuitNode *pc = P->child_at(i);
    V[i] = ctx.couple_value(pc, Q, sP, sQ);
    own[i] = of_child(i, pc);
    if (rec) child_idx[i] = ctx.morv_idx_of(pc, Q, sP, sQ);
  }
}

// The mixture option of sum node P against Q, with P's weights (theta).
void couple_sum_children(MORVContext &ctx, SumNode *P, CircuitNode *Q, int sP, int sQ, bool rec,
                         std::vector<double> &V, std::vector<double> &theta,
                         std::vector<size_t> &child_idx) {
  couple_children(ctx, P, Q, sP, sQ, rec, V, theta, child_idx,
                  [&](size_t i, CircuitNode *) { return P->parameter_at(i); });
}

// The product option of product node P against Q, with the expected distances
// of P's children (d_p).
void couple_product_children(MORVContext &ctx, ProductNode *P, CircuitNode *Q, int sP, int sQ,
                             bool rec, std::vector<double> &V, std::vector<double> &d_p,
                             std::vector<size_t> &child_idx) {
  couple_children(ctx, P, Q, sP, sQ, rec, V, d_p, child_idx,
                  [&](size_t, CircuitNode *pc) { return ctx.d_lookup(sP, pc); });
}

}  // namespace

double MORVContext::sum_other(SumNode *P, CircuitNode *Q, int sP, int sQ) {
  const bool rec = recording != 0;
  size_t nc = P->num_children();
  std::vector<double> V, theta;
  std::vector<size_t> child_idx;
  couple_sum_children(*this, P, Q, sP, sQ, rec, V, theta, child_idx);
  const double total = mixture_value(V.data(), theta.data(), nc);
  if (rec) {
    auto e = new_entry<SumOtherEntry>(P, Q, sP, sQ);
    e->nc = nc;
    e->theta = std::move(theta);
    e->V = std::move(V);
    e->child_idx = std::move(child_idx);
    morv_append_tape(std::move(e), P, Q, sP, sQ);
  }
  return total;
}

double MORVContext::prod_other(ProductNode *P, CircuitNode *Q, int sP, int sQ) {
  const bool rec = recording != 0;
  refuse_childless(P, Q);
  size_t nc = P->num_children();
  double d_q = d_lookup(sQ, Q);
  std::vector<double> V, d_p;
  std::vector<size_t> child_idx;
  couple_product_children(*this, P, Q, sP, sQ, rec, V, d_p, child_idx);
  size_t best_idx = best_child(V, d_p, d_q);
  double value = product_option_value(V, d_p, d_q, best_idx);

  if (rec) {
    auto e = new_entry<ProdOtherEntry>(P, Q, sP, sQ);
    e->nc = nc;
    e->d_p = std::move(d_p);
    e->d_q = d_q;
    e->best_idx = best_idx;
    e->child_idx = std::move(child_idx);
    morv_append_tape(std::move(e), P, Q, sP, sQ);
  }
  return value;
}

double MORVContext::max_sum_prod(SumNode *S, ProductNode *R, int sS, int sR) {
  const bool rec = recording != 0;
  refuse_childless(R, S);
  size_t ns = S->num_children(), nr = R->num_children();

  // Sum option: mix over the sum node's children, each coupled with R.
  std::vector<double> so_V, so_theta;
  std::vector<size_t> so_idx;
  couple_sum_children(*this, S, R, sS, sR, rec, so_V, so_theta, so_idx);
  const double sum_value = mixture_value(so_V.data(), so_theta.data(), ns);

  // Product option: the whole sum node coupled with one child of R, as a leaf would be.
  std::vector<double> po_V, po_d_p;
  std::vector<size_t> po_idx;
  double d_q = d_lookup(sS, S);
  couple_product_children(*this, R, S, sR, sS, rec, po_V, po_d_p, po_idx);
  size_t best_idx = best_child(po_V, po_d_p, d_q);
  double prod_value = product_option_value(po_V, po_d_p, d_q, best_idx);

  // Equal values take the sum option; a NaN on either side takes the product option.
  const bool sum_wins = sum_value >= prod_value;
  const double value = sum_wins ? sum_value : prod_value;
  const int max_winner = sum_wins ? 0 : 1;

  if (rec) {
    auto e = new_entry<MaxSumProdEntry>(S, R, sS, sR);
    e->max_winner = max_winner;
    e->sum_node = node_object(S);
    e->sum_side = sS;
    e->so_nc = ns;
    e->so_theta = std::move(so_theta);
    e->so_V = std::move(so_V);
    e->so_child_idx = std::move(so_idx);
    e->prod_node = node_object(R);
    e->prod_side = sR;
    e->po_nc = nr;
    e->po_d_p = std::move(po_d_p);
    e->po_d_q = d_q;
    e->po_best_idx = best_idx;
    e->po_child_idx = std::move(po_idx);
    morv_append_tape(std::move(e), S, R, sS, sR);
  }
  return value;
}

}  // namespace tavro::morv
