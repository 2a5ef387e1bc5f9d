#include "log_space.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "log_math.hpp"
#include "matching.hpp"
#include "natives.hpp"
#include "pair_recursion.hpp"

namespace tavro::expectation {

double LogExpectationContext::couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
  return couple_pair(*this, P, Q, sP, sQ);
}

double LogExpectationContext::leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP,
                                   int sQ) {
  check_leaf_compat(P, Q);
  const size_t n = P->support_size();
  const double value = finite_logsumexp(
      n, [&](size_t k) { return safe_log_of(P->pmf_at(k)) + safe_log_of(Q->pmf_at(k)); });
  if (recording) {
    auto entry = std::make_unique<LogExpLeaf>();
    entry->set_pair(P, Q, sP, sQ);
    entry->ell = value;
    entry->n = n;
    append_tape(std::move(entry), P, Q);
  }
  return value;
}

double LogExpectationContext::sum_sum(SumNode *P, SumNode *Q, int sP, int sQ) {
  const size_t n = P->num_children(), m = Q->num_children();
  const bool rec = recording != 0;
  std::vector<double> V(n * m);
  std::vector<size_t> child_idx(rec ? n * m : 0);
  for (size_t i = 0; i < n; ++i) {
    CircuitNode *ci = P->child_at(i);
    for (size_t j = 0; j < m; ++j) {
      CircuitNode *cj = Q->child_at(j);
      V[i * m + j] = couple_value(ci, cj, sP, sQ);
      if (rec) child_idx[i * m + j] = lookup_pair_tape_idx(ci, cj);
    }
  }
  std::vector<double> log_theta(n), log_phi(m);
  for (size_t i = 0; i < n; ++i) log_theta[i] = safe_log_of(P->parameter_at(i));
  for (size_t j = 0; j < m; ++j) log_phi[j] = safe_log_of(Q->parameter_at(j));
  // Terms i outer, j inner; a zero weight makes its row or column minus infinity.
  const double value = finite_logsumexp(n * m, [&](size_t c) {
    return (log_phi[c % m] + log_theta[c / m]) + V[c];
  });
  if (rec) {
    auto entry = std::make_unique<LogExpSumSum>();
    entry->set_pair(P, Q, sP, sQ);
    entry->n = n;
    entry->m = m;
    entry->V = std::move(V);
    entry->child_idx = std::move(child_idx);
    entry->ell = value;
    entry->log_theta = std::move(log_theta);
    entry->log_phi = std::move(log_phi);
    append_tape(std::move(entry), P, Q);
  }
  return value;
}

double LogExpectationContext::prod_prod(ProductNode *P, ProductNode *Q, int sP, int sQ) {
  const size_t n = P->num_children(), m = Q->num_children();
  const bool rec = recording != 0;
  std::vector<int> row_ind, col_ind;
  match_children(P, Q, row_ind, col_ind);
  std::vector<size_t> child_idx(rec ? n * m : 0, no_tape_idx());
  double value = 0.0;  // the log of the empty product
  for (size_t i = 0; i < n; ++i) {
    const size_t j = static_cast<size_t>(col_ind[i]);
    CircuitNode *ci = P->child_at(i), *cj = Q->child_at(j);
    value += couple_value(ci, cj, sP, sQ);
    if (rec) child_idx[i * m + j] = lookup_pair_tape_idx(ci, cj);
  }
  if (rec) {
    auto entry = std::make_unique<LogExpProdProd>();
    entry->set_pair(P, Q, sP, sQ);
    entry->m = m;
    entry->row_ind = std::move(row_ind);
    entry->col_ind = std::move(col_ind);
    entry->child_idx = std::move(child_idx);
    append_tape(std::move(entry), P, Q);
  }
  return value;
}

// The rules apply their formulas as they stand: a pair whose log value is minus
// infinity gives NaN contributions (exp(-inf - -inf)) when its adjoint is not 0.

void LogExpLeaf::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  auto *p = static_cast<const FiniteDiscreteInputNode *>(P);
  auto *q = static_cast<const FiniteDiscreteInputNode *>(Q);
  double *gp = ctx.cat_grad_arr(0, P, n);
  double *gq = ctx.cat_grad_arr(1, Q, n);
  for (size_t k = 0; k < n; ++k) {
    gp[k] += g * std::exp(safe_log_of(q->pmf_at(k)) - ell);
    gq[k] += g * std::exp(safe_log_of(p->pmf_at(k)) - ell);
  }
}

void LogExpSumSum::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  ctx.interrupts(n * m);
  const size_t none = no_tape_idx();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j) {
      const size_t c = child_idx[i * m + j];
      if (c != none)
        ctx.tape_adjoints[c] += g * std::exp(((log_phi[j] + log_theta[i]) + V[i * m + j]) - ell);
    }
  double *gp = ctx.sum_grad_arr(0, P, n);
  for (size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (size_t j = 0; j < m; ++j) s += std::exp((V[i * m + j] + log_phi[j]) - ell);
    gp[i] += g * s;
  }
  double *gq = ctx.sum_grad_arr(1, Q, m);
  for (size_t j = 0; j < m; ++j) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += std::exp((log_theta[i] + V[i * m + j]) - ell);
    gq[j] += g * s;
  }
}

void LogExpProdProd::backward(CoupleContext &ctx, double g) {
  const size_t none = no_tape_idx();
  for (size_t t = 0; t < row_ind.size(); ++t) {
    const size_t c = child_idx[static_cast<size_t>(row_ind[t]) * m + static_cast<size_t>(col_ind[t])];
    if (c != none) ctx.tape_adjoints[c] += g;
  }
}

}  // namespace tavro::expectation
