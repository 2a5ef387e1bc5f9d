// The forward and reverse sweeps of the compiled path. They run with the
// interpreter lock released and read only native vectors: the flat tape, its
// pools and the two compiled circuits. Scratch vectors are allocated once per
// sweep. Every child slot of the flat tape holds a recorded pair's index
// (recording fills each one before the call goes on), so none is skipped.
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/interrupt.hpp"
#include "flat_context.hpp"
#include "natives.hpp"
#include "plan_block.hpp"
#include "sweep_error.hpp"

namespace tavro::dru {

namespace {

template <class T>
void copy_range(const std::vector<T> &src, size_t start, size_t count, std::vector<T> &dst) {
  dst.assign(src.begin() + start, src.begin() + start + count);
}

// The northwest-corner plan of a leaf pair into s.rows, s.cols, s.vals and
// s.modes; its number of steps.
size_t leaf_plan(const FlatDRUContext &ctx, const DRUEntry &e, size_t n, size_t m,
                 ValueScratch &s) {
  copy_range(ctx.g0->leaf_pmf_flat, ctx.g0->leaf_pmf_off[e.p0], n, s.p_pmf);
  copy_range(ctx.g1->leaf_pmf_flat, ctx.g1->leaf_pmf_off[e.pQ], m, s.q_pmf);
  return natives.nw_plan(s.p_pmf, s.q_pmf, n, m, s.rows, s.cols, s.vals, s.modes);
}

}  // namespace

bool value_entry(FlatDRUContext &ctx, DRUEntry &e, bool keep_plans, ValueScratch &s,
                 double &value) {
  const CompiledCircuit &g0 = *ctx.g0, &g1 = *ctx.g1;
  const size_t n = ctx.rows_of(e), m = ctx.cols_of(e);
  value = 0.0;
  if (e.kind == kLeafPair) {
    const size_t num = leaf_plan(ctx, e, n, m, s);
    const double *d = ctx.d_cross.data() + e.data_off;
    // A step that moves nothing costs nothing, even where the distance is infinite.
    for (size_t k = 0; k < num; ++k)
      if (s.vals[k] != 0.0) value += s.vals[k] * d[s.rows[k] * m + s.cols[k]];
  } else if (e.kind == kSumPair) {
    const uint32_t *kids = ctx.child_idx.data() + e.data_off;
    s.V.resize(n * m);
    for (size_t k = 0; k < n * m; ++k) s.V[k] = ctx.tape_vals[kids[k]];
    // The weights are read where the circuits hold them.
    const double *theta = g0.sum_w_flat.data() + g0.child_off[e.p0];
    const double *phi = g1.sum_w_flat.data() + g1.child_off[e.pQ];
    if (solve_transport(s.V.data(), theta, phi, n, m, s.plan, s.u, s.v) != 0) return false;
    const size_t cells = n * m;
    s.kept_index.resize(cells);
    s.kept_value.resize(cells);
    const size_t kept = kept_cells(s.plan.data(), cells, s.kept_index.data(), s.kept_value.data());
    // The cells of positive mass, in cell order, are among the kept ones.
    // Adding +0.0 for the other kept cells leaves the sum as it is (it starts
    // at +0.0 and so is never -0.0), with no branch per cell.
    double total = 0.0;
    for (size_t r = 0; r < kept; ++r) {
      const double w = s.kept_value[r];
      const double term = w * s.V[s.kept_index[r]];
      total += w > 0 ? term : 0.0;
    }
    value = total;
    if (keep_plans)
      e.plan_off = append_plan_block(ctx.plans, cells, s.kept_index.data(), s.kept_value.data(),
                                     kept, s.v.data(), m);
  } else {
    const uint32_t *kids = ctx.child_idx.data() + e.data_off;
    for (size_t r = 0; r < n; ++r) value += ctx.tape_vals[kids[r]];
  }
  return true;
}

void dru_forward_core(FlatDRUContext &ctx, bool keep_plans, SweepError &error) {
  ValueScratch scratch;
  interrupt::Poll poll;
  for (size_t t = 0; t < ctx.etape.size(); ++t) {
    DRUEntry &e = ctx.etape[t];
    poll(ctx.rows_of(e) * ctx.cols_of(e) + 1);
    double value;
    if (!value_entry(ctx, e, keep_plans, scratch, value)) {
      error.capture_python();
      return;
    }
    ctx.tape_vals[t] = value;
  }
}

void dru_backward_core(FlatDRUContext &ctx) {
  const CompiledCircuit &g1 = *ctx.g1;
  ValueScratch s;
  std::vector<double> G, adj_p, adj_q;
  interrupt::Poll poll;
  for (size_t t = ctx.etape.size(); t-- > 0;) {
    const double a = ctx.tape_adjoints[t];
    if (a == 0.0) continue;  // contributes nothing; a NaN adjoint is not skipped
    const DRUEntry &e = ctx.etape[t];
    const size_t n = ctx.rows_of(e), m = ctx.cols_of(e);
    poll(n * m + 1);
    if (e.kind == kSumPair) {
      const uint32_t *kids = ctx.child_idx.data() + e.data_off;
      const double *block = ctx.plans.at(e.plan_off);
      double *adj = ctx.tape_adjoints.data();
      // Every plan entry passes its share, zero or slightly negative ones
      // included. A finite share of a +0.0 entry is a zero, which leaves an
      // adjoint as it is (adjoints are never -0.0: they start at +0.0), so
      // only the other entries need adding then.
      const double *rho;
      if (std::isfinite(a)) {
        rho = for_each_kept_cell(block, n * m, m, [&](size_t k, double w) { adj[kids[k]] += a * w; });
      } else {
        s.plan.resize(n * m);
        rho = read_plan_block(block, n * m, m, s.plan.data());
        for (size_t k = 0; k < n * m; ++k) adj[kids[k]] += a * s.plan[k];
      }
      double *grad = ctx.sum1.data() + g1.child_off[e.pQ];
      for (size_t j = 0; j < m; ++j) grad[j] += a * rho[j];
    } else if (e.kind == kLeafPair) {
      // The forward sweep's plan, walked again from the same tables.
      const size_t steps = leaf_plan(ctx, e, n, m, s);
      const double *d = ctx.d_cross.data() + e.data_off;
      G.resize(steps);
      for (size_t k = 0; k < steps; ++k) G[k] = a * d[s.rows[k] * m + s.cols[k]];
      natives.nw_backward_marginals(s.rows, s.cols, s.modes, G, n, m, adj_p, adj_q);
      double *grad = ctx.cat1.data() + g1.leaf_pmf_off[e.pQ];
      for (size_t j = 0; j < m; ++j) grad[j] += adj_q[j];
    } else {
      const uint32_t *kids = ctx.child_idx.data() + e.data_off;
      for (size_t r = 0; r < n; ++r) ctx.tape_adjoints[kids[r]] += a;
    }
  }
}

}  // namespace tavro::dru
