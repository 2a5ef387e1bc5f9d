#include "flat_sweeps.hpp"

#include <cmath>

#include "core/interrupt.hpp"
#include "exp_batch.hpp"
#include "log_math.hpp"

namespace tavro::expectation {

namespace {

// About the number of elements an entry's step reads.
size_t entry_work(const ExpEntry &e) { return (e.kind == kSumPair ? e.n * e.m : e.n) + 1; }

// The values of an entry's child pairs, in its cell (sum pair) or row (product
// pair) order: the V and child_vals of the forward evaluation.
const double *child_values(const size_t count, const TapeIdx *child, const double *vals,
                           std::vector<double> &out) {
  out.resize(count);
  for (size_t c = 0; c < count; ++c) out[c] = vals[child[c]];
  return out.data();
}

// lam[child[i*m + j]].add((ltheta[i] + lphi[j]) + offset) for every cell of
// the sum pair at tape index t, in cell order. When the cells' child pairs are
// distinct (as they are unless a sum node lists a child twice), no cell's update
// reads another's, so the exps of all cells are taken at once; otherwise the
// cells are added one by one. seen[c] == t + 1 marks a child pair met in entry t.
void add_log_adjoints(size_t n, size_t m, const double *ltheta, const double *lphi,
                      const TapeIdx *child, double offset, size_t t,
                      std::vector<RunningLogSum> &lam, std::vector<uint32_t> &seen,
                      std::vector<double> &terms, std::vector<double> &exps) {
  const size_t cells = n * m;
  const uint32_t mark = static_cast<uint32_t>(t + 1);
  bool distinct = true;
  for (size_t c = 0; c < cells; ++c) {
    distinct = distinct && seen[child[c]] != mark;
    seen[child[c]] = mark;
  }
  if (!distinct) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j) lam[child[i * m + j]].add((ltheta[i] + lphi[j]) + offset);
    return;
  }
  terms.resize(cells);
  exps.resize(cells);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j) {
      const double term = (ltheta[i] + lphi[j]) + offset;
      terms[i * m + j] = term;
      exps[i * m + j] = lam[child[i * m + j]].exp_arg(term);
    }
  exp_batch(exps.data(), exps.data(), cells);
  for (size_t c = 0; c < cells; ++c) lam[child[c]].add_exp(terms[c], exps[c]);
}

// A leaf pair's table gradients in `Space`: entry k of each table gets
// factor times the share of its co-factor, entry k of the other table
// (pair_values.hpp).
template <class Space>
void add_leaf_pair_grads(const ExpEntry &e, const SweepArrays &a0, const SweepArrays &a1,
                         const GradPools &pools, double offset, double factor) {
  const size_t n = e.n, o0 = a0.leaf_off[e.pP], o1 = a1.leaf_off[e.pQ];
  const double *p = a0.leaf_tab + o0, *q = a1.leaf_tab + o1;
  for (size_t k = 0; k < n; ++k) {
    pools.cat0[o0 + k] += Space::cofactor(q[k], offset) * factor;
    pools.cat1[o1 + k] += Space::cofactor(p[k], offset) * factor;
  }
}

}  // namespace

SweepArrays linear_arrays(const CompiledCircuit &g) {
  return {g.leaf_pmf_off.data(), g.leaf_pmf_flat.data(), g.child_off.data(), g.sum_w_flat.data()};
}

SweepArrays log_arrays(const CompiledCircuit &g) {
  return {g.leaf_pmf_off.data(), g.leaf_logpmf_flat.data(), g.child_off.data(),
          g.sum_logw_flat.data()};
}

void exp_backward_core(const FlatTape &ee, const double *vals, double *adj, size_t n_entries,
                       const SweepArrays &a0, const SweepArrays &a1, const GradPools &pools) {
  std::vector<double> V, prefix, suffix;  // reused by every entry
  interrupt::Poll poll;
  for (size_t t = n_entries; t-- > 0;) {
    poll(entry_work(ee.entries[t]));
    const double g = adj[t];
    if (g == 0.0) continue;
    const ExpEntry &e = ee.entries[t];
    const size_t n = e.n, m = e.m;
    const TapeIdx *child = ee.child_idx.data() + e.child_at;
    if (e.kind == kLeafPair) {
      add_leaf_pair_grads<LinearSpace>(e, a0, a1, pools, 0.0, g);
    } else if (e.kind == kSumPair) {
      const size_t s0 = a0.child_off[e.pP], s1 = a1.child_off[e.pQ];
      const double *theta = a0.weights + s0, *phi = a1.weights + s1;
      const double *cells = child_values(n * m, child, vals, V);
      if (n > 0) {
        for (size_t i = 0; i < n; ++i)
          for (size_t j = 0; j < m; ++j) adj[child[i * m + j]] += (g * theta[i]) * phi[j];
        for (size_t i = 0; i < n; ++i) {
          double s = 0.0;
          for (size_t j = 0; j < m; ++j) s += cells[i * m + j] * phi[j];
          pools.sum0[s0 + i] += s * g;
        }
      }
      for (size_t j = 0; j < m; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += theta[i] * cells[i * m + j];
        pools.sum1[s1 + j] += s * g;
      }
    } else if (n > 0) {
      // Row r is child r of pP (row_ind = 0 .. n-1).
      const double *cells = child_values(n, child, vals, V);
      products_without_each<LinearSpace>(n, [&](size_t r) { return cells[r]; }, prefix, suffix);
      const int *rows = ee.row_ind.data() + e.match_at;
      for (size_t r = 0; r < n; ++r) {
        const size_t row = static_cast<size_t>(rows[r]);
        adj[child[r]] += (g * prefix[row]) * suffix[row];
      }
    }
  }
}

void logexp_backward_core(const FlatTape &ee, const double *vals, double *adj, size_t n_entries,
                          const SweepArrays &a0, const SweepArrays &a1, const GradPools &pools) {
  if (n_entries == 0) return;
  // Each entry adds factor * exp(offset + the logs of the co-factors): offset is
  // the entry's log-adjoint and factor 1.0, or, when log E is not finite, offset
  // is minus its log value and factor the adjoint of its log value.
  const double root = vals[n_entries - 1];
  const bool exact = std::isfinite(root);
  std::vector<RunningLogSum> lam(exact ? n_entries : 0);
  std::vector<uint32_t> seen(exact ? n_entries : 0, 0);
  std::vector<double> V, prefix, suffix, terms, exps;  // reused by every entry
  if (exact) lam[n_entries - 1].add(-root);
  interrupt::Poll poll;
  for (size_t t = n_entries; t-- > 0;) {
    poll(entry_work(ee.entries[t]));
    const ExpEntry &e = ee.entries[t];
    double offset = -e.ell, factor = adj[t];
    if (exact) {
      offset = lam[t].log_value();
      if (offset == kNegInf) continue;  // the pair does not change E
      factor = 1.0;
      adj[t] = std::exp(offset + vals[t]);
    } else if (factor == 0.0) {
      continue;
    }
    const size_t n = e.n, m = e.m;
    const TapeIdx *child = ee.child_idx.data() + e.child_at;
    if (e.kind == kLeafPair) {
      add_leaf_pair_grads<LogSpace>(e, a0, a1, pools, offset, factor);
    } else if (e.kind == kSumPair) {
      const size_t s0 = a0.child_off[e.pP], s1 = a1.child_off[e.pQ];
      const double *ltheta = a0.weights + s0, *lphi = a1.weights + s1;
      const double *cells = child_values(n * m, child, vals, V);
      if (n > 0) {
        if (exact)
          add_log_adjoints(n, m, ltheta, lphi, child, offset, t, lam, seen, terms, exps);
        else
          for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < m; ++j)
              adj[child[i * m + j]] +=
                  std::exp(((ltheta[i] + lphi[j]) + cells[i * m + j]) + offset) * factor;
        // The exps of every cell first, then the sums in their order.
        exps.resize(n * m);
        for (size_t i = 0; i < n; ++i)
          for (size_t j = 0; j < m; ++j) exps[i * m + j] = (cells[i * m + j] + lphi[j]) + offset;
        exp_batch(exps.data(), exps.data(), n * m);
        for (size_t i = 0; i < n; ++i) {
          double s = 0.0;
          for (size_t j = 0; j < m; ++j) s += exps[i * m + j];
          pools.sum0[s0 + i] += s * factor;
        }
      }
      exps.resize(n * m);
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) exps[i * m + j] = (ltheta[i] + cells[i * m + j]) + offset;
      exp_batch(exps.data(), exps.data(), n * m);
      for (size_t j = 0; j < m; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += exps[i * m + j];
        pools.sum1[s1 + j] += s * factor;
      }
    } else if (!exact) {
      for (size_t r = 0; r < n; ++r) adj[child[r]] += factor;
    } else {
      // Row r is child r of pP (row_ind = 0 .. n-1).
      products_without_each<LogSpace>(n, [&](size_t r) { return vals[child[r]]; }, prefix, suffix);
      const int *rows = ee.row_ind.data() + e.match_at;
      for (size_t r = 0; r < n; ++r) {
        const size_t row = static_cast<size_t>(rows[r]);
        lam[child[r]].add((offset + prefix[row]) + suffix[row]);
      }
    }
  }
}

}  // namespace tavro::expectation
