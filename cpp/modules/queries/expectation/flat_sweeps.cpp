#include "flat_sweeps.hpp"

#include <cmath>

#include "core/interrupt.hpp"
#include "log_math.hpp"

namespace tavro::expectation {

namespace {

// About the number of elements an entry's step reads.
size_t entry_work(const ExpEntry &e) { return (e.kind == kSumPair ? e.n * e.m : e.n) + 1; }

}  // namespace

SweepArrays linear_arrays(const CompiledCircuit &g) {
  return {g.leaf_pmf_off.data(), g.leaf_pmf_flat.data(), g.child_off.data(), g.sum_w_flat.data()};
}

SweepArrays log_arrays(const CompiledCircuit &g) {
  return {g.leaf_pmf_off.data(), g.leaf_logpmf_flat.data(), g.child_off.data(),
          g.sum_logw_flat.data()};
}

void exp_forward_core(FlatTape &ee, double *vals, size_t n_entries, const SweepArrays &a0,
                      const SweepArrays &a1, size_t none) {
  ee.values.assign(ee.value_cells, 0.0);
  interrupt::Poll poll;
  for (size_t t = 0; t < n_entries; ++t) {
    const ExpEntry &e = ee.entries[t];
    const size_t n = e.n, m = e.m;
    poll(entry_work(e));
    const size_t *child = ee.child_idx.data() + e.child_at;
    double *cells = ee.values.data() + e.value_at;
    if (e.kind == kLeafPair) {
      const double *p = a0.leaf_tab + a0.leaf_off[e.pP];
      const double *q = a1.leaf_tab + a1.leaf_off[e.pQ];
      double total = 0.0;
      for (size_t k = 0; k < n; ++k) total += p[k] * q[k];
      vals[t] = total;
    } else if (e.kind == kSumPair) {
      const double *theta = a0.weights + a0.child_off[e.pP];
      const double *phi = a1.weights + a1.child_off[e.pQ];
      for (size_t c = 0; c < n * m; ++c) cells[c] = child[c] != none ? vals[child[c]] : 0.0;
      double total = 0.0;
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) total += (phi[j] * theta[i]) * cells[i * m + j];
      vals[t] = total;
    } else {
      // cells are the child_vals, one per row.
      double total = 1.0;
      for (size_t r = 0; r < n; ++r) {
        if (child[r] == none) continue;
        total *= vals[child[r]];
        cells[r] = vals[child[r]];
      }
      vals[t] = total;
    }
  }
}

void logexp_forward_core(FlatTape &ee, double *vals, size_t n_entries, const SweepArrays &a0,
                         const SweepArrays &a1, size_t none) {
  ee.values.assign(ee.value_cells, 0.0);
  interrupt::Poll poll;
  for (size_t t = 0; t < n_entries; ++t) {
    ExpEntry &e = ee.entries[t];
    const size_t n = e.n, m = e.m;
    poll(entry_work(e));
    const size_t *child = ee.child_idx.data() + e.child_at;
    double *cells = ee.values.data() + e.value_at;
    if (e.kind == kLeafPair) {
      const double *lp = a0.leaf_tab + a0.leaf_off[e.pP];
      const double *lq = a1.leaf_tab + a1.leaf_off[e.pQ];
      e.ell = finite_logsumexp(n, [&](size_t k) { return lq[k] + lp[k]; });
      vals[t] = e.ell;
    } else if (e.kind == kSumPair) {
      const double *ltheta = a0.weights + a0.child_off[e.pP];
      const double *lphi = a1.weights + a1.child_off[e.pQ];
      for (size_t c = 0; c < n * m; ++c) cells[c] = child[c] != none ? vals[child[c]] : kNegInf;
      // Terms i outer, j inner.
      e.ell = finite_logsumexp(n * m, [&](size_t c) {
        return (ltheta[c / m] + lphi[c % m]) + cells[c];
      });
      vals[t] = e.ell;
    } else {
      double total = 0.0;
      for (size_t r = 0; r < n; ++r)
        if (child[r] != none) total += vals[child[r]];
      vals[t] = total;
    }
  }
}

void exp_backward_core(const FlatTape &ee, double *adj, size_t n_entries, const SweepArrays &a0,
                       const SweepArrays &a1, const GradPools &pools, size_t none) {
  std::vector<double> prefix, suffix;  // reused by every product entry
  interrupt::Poll poll;
  for (size_t t = n_entries; t-- > 0;) {
    poll(entry_work(ee.entries[t]));
    const double g = adj[t];
    if (g == 0.0) continue;
    const ExpEntry &e = ee.entries[t];
    const size_t n = e.n, m = e.m;
    const size_t *child = ee.child_idx.data() + e.child_at;
    const double *cells = ee.values.data() + e.value_at;
    if (e.kind == kLeafPair) {
      const size_t o0 = a0.leaf_off[e.pP], o1 = a1.leaf_off[e.pQ];
      const double *p = a0.leaf_tab + o0, *q = a1.leaf_tab + o1;
      for (size_t k = 0; k < n; ++k) {
        pools.cat0[o0 + k] += q[k] * g;
        pools.cat1[o1 + k] += g * p[k];
      }
    } else if (e.kind == kSumPair) {
      const size_t s0 = a0.child_off[e.pP], s1 = a1.child_off[e.pQ];
      const double *theta = a0.weights + s0, *phi = a1.weights + s1;
      if (n > 0) {
        for (size_t i = 0; i < n; ++i)
          for (size_t j = 0; j < m; ++j) {
            const size_t c = child[i * m + j];
            if (c != none) adj[c] += (g * theta[i]) * phi[j];
          }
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
      // Prefix and suffix products of the child values, no division: zero child
      // values are exact. Row r is child r of pP (row_ind = 0 .. n-1).
      prefix.resize(n);
      suffix.resize(n);
      prefix[0] = 1.0;
      for (size_t i = 1; i < n; ++i) prefix[i] = prefix[i - 1] * cells[i - 1];
      suffix[n - 1] = 1.0;
      for (size_t i = n - 1; i-- > 0;) suffix[i] = cells[i + 1] * suffix[i + 1];
      const int *rows = ee.row_ind.data() + e.match_at;
      for (size_t r = 0; r < n; ++r) {
        const size_t row = static_cast<size_t>(rows[r]);
        if (child[r] != none) adj[child[r]] += (g * prefix[row]) * suffix[row];
      }
    }
  }
}

void logexp_backward_core(const FlatTape &ee, const double *vals, double *adj, size_t n_entries,
                          const SweepArrays &a0, const SweepArrays &a1, const GradPools &pools,
                          size_t none) {
  if (n_entries == 0) return;
  // Each entry adds factor * exp(offset + the logs of the co-factors): offset is
  // the entry's log-adjoint and factor 1.0, or, when log E is not finite, offset
  // is minus its log value and factor the adjoint of its log value.
  const double root = vals[n_entries - 1];
  const bool exact = std::isfinite(root);
  std::vector<RunningLogSum> lam(exact ? n_entries : 0);
  std::vector<double> prefix, suffix;  // reused by every product entry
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
    const size_t *child = ee.child_idx.data() + e.child_at;
    const double *cells = ee.values.data() + e.value_at;
    if (e.kind == kLeafPair) {
      const size_t o0 = a0.leaf_off[e.pP], o1 = a1.leaf_off[e.pQ];
      const double *lp = a0.leaf_tab + o0, *lq = a1.leaf_tab + o1;
      for (size_t k = 0; k < n; ++k) {
        pools.cat0[o0 + k] += std::exp(lq[k] + offset) * factor;
        pools.cat1[o1 + k] += std::exp(lp[k] + offset) * factor;
      }
    } else if (e.kind == kSumPair) {
      const size_t s0 = a0.child_off[e.pP], s1 = a1.child_off[e.pQ];
      const double *ltheta = a0.weights + s0, *lphi = a1.weights + s1;
      if (n > 0) {
        for (size_t i = 0; i < n; ++i)
          for (size_t j = 0; j < m; ++j) {
            const size_t c = child[i * m + j];
            if (c == none) continue;
            if (exact)
              lam[c].add((ltheta[i] + lphi[j]) + offset);
            else
              adj[c] += std::exp(((ltheta[i] + lphi[j]) + cells[i * m + j]) + offset) * factor;
          }
        for (size_t i = 0; i < n; ++i) {
          double s = 0.0;
          for (size_t j = 0; j < m; ++j) s += std::exp((cells[i * m + j] + lphi[j]) + offset);
          pools.sum0[s0 + i] += s * factor;
        }
      }
      for (size_t j = 0; j < m; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += std::exp((ltheta[i] + cells[i * m + j]) + offset);
        pools.sum1[s1 + j] += s * factor;
      }
    } else if (!exact) {
      for (size_t r = 0; r < n; ++r)
        if (child[r] != none) adj[child[r]] += factor;
    } else {
      // Row r is child r of pP (row_ind = 0 .. n-1); a row without a child pair
      // contributes no factor, as in the forward sweep.
      sums_without_each(n, [&](size_t r) { return child[r] != none ? vals[child[r]] : 0.0; },
                        prefix, suffix);
      const int *rows = ee.row_ind.data() + e.match_at;
      for (size_t r = 0; r < n; ++r) {
        const size_t row = static_cast<size_t>(rows[r]);
        if (child[r] != none) lam[child[r]].add((offset + prefix[row]) + suffix[row]);
      }
    }
  }
}

}  // namespace tavro::expectation
