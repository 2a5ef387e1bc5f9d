#include "log_space.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "log_math.hpp"
#include "natives.hpp"
#include "pair_grads.hpp"
#include "pair_recursion.hpp"
#include "pair_values.hpp"

namespace tavro::expectation {

double LogExpectationContext::couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
  return couple_pair(*this, P, Q, sP, sQ);
}

double LogExpectationContext::leaf(FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP,
                                   int sQ) {
  check_leaf_compat(P, Q);
  const size_t n = P->support_size();
  std::vector<double> log_p(n), log_q(n);
  for (size_t k = 0; k < n; ++k) {
    log_p[k] = safe_log_of(P->pmf_at(k));
    log_q[k] = safe_log_of(Q->pmf_at(k));
  }
  const double value = LogSpace::leaf(log_p.data(), log_q.data(), n);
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
  std::vector<double> V, terms;
  std::vector<size_t> child_idx;
  value_child_pairs(*this, P, Q, sP, sQ, rec, V, child_idx);
  std::vector<double> log_theta(n), log_phi(m);
  for (size_t i = 0; i < n; ++i) log_theta[i] = safe_log_of(P->parameter_at(i));
  for (size_t j = 0; j < m; ++j) log_phi[j] = safe_log_of(Q->parameter_at(j));
  // A zero weight makes its row or column of terms minus infinity.
  const double value = LogSpace::sum(log_theta.data(), log_phi.data(),
                                     [&](size_t c) { return V[c]; }, n, m, terms);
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
  return product_pair<LogSpace, LogExpProdProd>(*this, P, Q, sP, sQ);
}

void LogExpectationContext::backward_from_root(size_t root, double value) {
  if (!std::isfinite(value)) {
    // E = 0: the gradient of log E is undefined. The rules on the adjoints of the
    // log values apply as they stand and give NaN or infinite contributions.
    tape_adjoints[root] = 1.0;
    run_backward();
    return;
  }
  log_adjoints.assign(tape.size(), RunningLogSum());
  log_adjoints[root].add(-value);
  // Each entry lies after its child pairs: its lambda is complete when reached.
  // Minus infinity means the pair does not change E (dE / d value = 0).
  for (size_t i = tape.size(); i-- > 0;) {
    interrupts();
    const double lambda = log_adjoints[i].log_value();
    if (lambda == kNegInf) continue;
    static_cast<LogExpEntry &>(*tape[i]).log_backward(*this, lambda);
  }
}

// Both rule sets add the gradients of the tables and weights with pair_grads.hpp:
// the log-adjoint rules with offset lambda and factor 1.0, the rules on the
// adjoints g of the log values with offset -ell and factor g.

// Log-adjoint rules: d log E / d theta = exp(lambda + the logs of theta's
// co-factors in the pair's value).

void LogExpLeaf::log_backward(LogExpectationContext &ctx, double lambda) {
  require_nodes(*this);
  add_leaf_grads<LogSpace>(ctx, *this, n, lambda, 1.0);
}

void LogExpSumSum::log_backward(LogExpectationContext &ctx, double lambda) {
  require_nodes(*this);
  ctx.interrupts(n * m);
  for_recorded_cells(child_idx, n, m, [&](size_t i, size_t j, size_t c) {
    ctx.log_adjoints[c].add((log_theta[i] + log_phi[j]) + lambda);
  });
  add_weight_grads<LogSpace>(ctx, *this, n, m, V, log_theta, log_phi, lambda, 1.0);
}

void LogExpProdProd::log_backward(LogExpectationContext &ctx, double lambda) {
  std::vector<double> prefix, suffix;
  products_without_each<LogSpace>(child_vals.size(), [&](size_t i) { return child_vals[i]; },
                                  prefix, suffix);
  const size_t none = no_tape_idx();
  for (size_t t = 0; t < row_ind.size(); ++t) {
    const size_t r = static_cast<size_t>(row_ind[t]);
    const size_t c = pair_idx[t];
    if (c != none) ctx.log_adjoints[c].add((lambda + prefix[r]) + suffix[r]);
  }
}

// Rules on the adjoints of the log values. They apply their formulas as they
// stand: a pair whose log value is minus infinity gives NaN contributions
// (exp(-inf - -inf)) when its adjoint is not 0.

void LogExpLeaf::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  add_leaf_grads<LogSpace>(ctx, *this, n, -ell, g);
}

void LogExpSumSum::backward(CoupleContext &ctx, double g) {
  require_nodes(*this);
  ctx.interrupts(n * m);
  for_recorded_cells(child_idx, n, m, [&](size_t i, size_t j, size_t c) {
    ctx.tape_adjoints[c] += g * std::exp(((log_phi[j] + log_theta[i]) + V[i * m + j]) - ell);
  });
  add_weight_grads<LogSpace>(ctx, *this, n, m, V, log_theta, log_phi, -ell, g);
}

void LogExpProdProd::backward(CoupleContext &ctx, double g) {
  const size_t none = no_tape_idx();
  for (size_t t = 0; t < row_ind.size(); ++t) {
    const size_t c = pair_idx[t];
    if (c != none) ctx.tape_adjoints[c] += g;
  }
}

}  // namespace tavro::expectation
