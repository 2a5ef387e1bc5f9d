#include "linear.hpp"

#include <memory>
#include <utility>

#include "matching.hpp"
#include "natives.hpp"
#include "pair_recursion.hpp"
#include "pair_values.hpp"

namespace tavro::expectation {

double ExpectationContext::couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
  return couple_pair(*this, P, Q, sP, sQ);
}

double ExpectationContext::leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP,
                                int sQ) {
  check_leaf_compat(P, Q);
  const size_t n = P->support_size();
  const double total = LinearSpace::leaf(P->table().data(), Q->table().data(), n);
  if (recording) {
    auto entry = std::make_unique<ExpLeaf>();
    entry->set_pair(P, Q, sP, sQ);
    entry->n = n;
    append_tape(std::move(entry), P, Q);
  }
  return total;
}

double ExpectationContext::sum_sum(SumNode *P, SumNode *Q, int sP, int sQ) {
  const size_t n = P->num_children(), m = Q->num_children();
  const bool rec = recording != 0;
  std::vector<double> V, unused;
  std::vector<size_t> child_idx;
  value_child_pairs(*this, P, Q, sP, sQ, rec, V, child_idx);
  const double total =
      LinearSpace::sum(P->parameters_list().data(), Q->parameters_list().data(),
                       [&](size_t c) { return V[c]; }, n, m, unused);
  if (rec) {
    auto entry = std::make_unique<ExpSumSum>();
    entry->set_pair(P, Q, sP, sQ);
    entry->n = n;
    entry->m = m;
    entry->V = std::move(V);
    entry->child_idx = std::move(child_idx);
    entry->theta = P->parameters_list();
    entry->phi = Q->parameters_list();
    append_tape(std::move(entry), P, Q);
  }
  return total;
}

double ExpectationContext::prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ) {
  const size_t n = P->num_children(), m = Q->num_children();
  const bool rec = recording != 0;
  std::vector<int> row_ind, col_ind;
  match_children(P, Q, row_ind, col_ind);
  std::vector<double> child_vals;
  std::vector<size_t> pair_idx;
  const double total =
      value_matched_pairs<LinearSpace>(*this, P, Q, sP, sQ, rec, col_ind, child_vals, pair_idx);
  if (rec) {
    auto entry = std::make_unique<ExpProdProd>();
    entry->set_pair(P, Q, sP, sQ);
    entry->n = n;
    entry->m = m;
    entry->child_vals = std::move(child_vals);
    entry->row_ind = std::move(row_ind);
    entry->col_ind = std::move(col_ind);
    entry->pair_idx = std::move(pair_idx);
    append_tape(std::move(entry), P, Q);
  }
  return total;
}

// Gradients of P go to side 0 and those of Q to side 1; the recorded sides are
// not read.

void ExpLeaf::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  auto *p = static_cast<const FiniteDiscreteInputNode *>(P);
  auto *q = static_cast<const FiniteDiscreteInputNode *>(Q);
  double *gp = ctx.cat_grad_arr(0, P, n);
  double *gq = ctx.cat_grad_arr(1, Q, n);
  for (size_t k = 0; k < n; ++k) {
    gp[k] += g * q->pmf_at(k);
    gq[k] += g * p->pmf_at(k);
  }
}

void ExpSumSum::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  ctx.interrupts(n * m);
  const size_t none = no_tape_idx();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j) {
      const size_t c = child_idx[i * m + j];
      if (c != none) ctx.tape_adjoints[c] += (theta[i] * g) * phi[j];
    }
  double *gp = ctx.sum_grad_arr(0, P, n);
  for (size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (size_t j = 0; j < m; ++j) s += V[i * m + j] * phi[j];
    gp[i] += s * g;
  }
  double *gq = ctx.sum_grad_arr(1, Q, m);
  for (size_t j = 0; j < m; ++j) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += theta[i] * V[i * m + j];
    gq[j] += s * g;
  }
}

void ExpProdProd::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  if (n == 0) return;
  // Prefix and suffix products instead of a division, so a child value of 0.0
  // is handled like any other.
  std::vector<double> prefix(n), suffix(n);
  prefix[0] = 1.0;
  for (size_t i = 1; i < n; ++i) prefix[i] = prefix[i - 1] * child_vals[i - 1];
  suffix[n - 1] = 1.0;
  for (size_t i = n - 1; i-- > 0;) suffix[i] = child_vals[i + 1] * suffix[i + 1];
  const size_t none = no_tape_idx();
  for (size_t t = 0; t < row_ind.size(); ++t) {
    const size_t r = static_cast<size_t>(row_ind[t]);
    const size_t c = pair_idx[t];
    if (c != none) ctx.tape_adjoints[c] += (g * prefix[r]) * suffix[r];
  }
}

}  // namespace tavro::expectation
