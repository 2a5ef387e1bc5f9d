#include "modules/queries/morv/flat_recursion.hpp"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "core/expected_distance.hpp"
#include "core/interrupt.hpp"
#include "modules/queries/morv/choices.hpp"
#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/errors.hpp"
#include "modules/queries/morv/flat_sweeps.hpp"
#include "modules/queries/morv/natives.hpp"
#include "modules/queries/morv/pair_values.hpp"

namespace tavro::morv {

namespace {

// Returned by request() for a pair whose frame was pushed.
constexpr size_t kPending = SIZE_MAX;

class FlatRecursion {
 public:
  // Reads the node objects and the context's caches: with the interpreter lock.
  // run() needs no lock.
  FlatRecursion(MORVContext &ctx, FlatValuation &out, bool record, TapeScratch *scratch)
      : ctx_(ctx), out_(out), w_(out.work), record_(record), scratch_(scratch) {
    out_.clear();
    out_.side[0].g = ctx.g0;
    out_.side[1].g = ctx.g1;
    for (int s = 0; s < 2; ++s) describe(s);
    out_.memo.reset(ctx.g0->n_nodes, ctx.g1->n_nodes);
    out_.recorded = record;
  }

  double run() {
    for (int s = 0; s < 2; ++s) {
      if (!from_arrays_[s]) continue;
      const CompiledCircuit &g = *out_.side[s].g;
      describe_internal(s, [&g](size_t k) { return g.sum_w_flat.data() + g.child_off[k]; });
    }
    const size_t r0 = out_.side[0].g->root_index, r1 = out_.side[1].g->root_index;
    size_t num = request(uint32_t(r0), 0, uint32_t(r1), 1);
    while (num == kPending) {
      Frame &f = w_.stack.back();
      if (f.next < f.total) {
        const Request r = child_request(f);
        const size_t child = request(r.x, r.sx, r.y, r.sy);
        if (child != kPending) deliver(w_.stack.back(), child);  // no frame was pushed
        continue;
      }
      const Frame done = f;
      num = complete(done);
      w_.stack.pop_back();
      w_.values.resize(done.area);
      if (!w_.stack.empty()) {
        deliver(w_.stack.back(), num);
        num = kPending;
      }
    }
    return out_.vals[num];
  }

 private:
  using Frame = FlatFrame;
  struct Request {
    uint32_t x, y;
    int sx, sy;
  };

  // Weights, expected distances, distance matrices and tables of side s. The
  // expected distances are those of the pre-pass over the node objects,
  // computed here in flat order (children first) with the same sums. The
  // leaves are read here, with the lock. While the sum nodes still hold the
  // weights g was compiled with, the rest comes from g's arrays in run(),
  // without the lock; otherwise from the sum nodes, here.
  void describe(int s) {
    FlatSide &side = out_.side[s];
    const CompiledCircuit &g = *side.g;
    if (g.n_nodes > MORVTape::kMaxPosition) throw std::bad_alloc();  // positions are 31-bit
    side.f = FlatCircuit::of(g);
    leaves_[s].clear();
    for (size_t k = 0; k < g.n_nodes; ++k) {
      if (g.kinds[k] != kInput) continue;
      ctx_.interrupts();
      leaves_[s].push_back(describe_leaf(s, k));
    }
    from_arrays_[s] = g.weight_changes == SumNode::weight_changes();
    if (!from_arrays_[s]) {
      describe_internal(s, [&g](size_t k) {
        return static_cast<const SumNode *>(g.node_ptrs[k])->parameters_list().data();
      });
    }
  }

  // A leaf as describe reads it, with the lock: its distance matrix, its
  // table and its expected distance.
  struct LeafSeen {
    size_t k;
    const std::vector<double> *D, *pmf;
    double ed;
  };
  LeafSeen describe_leaf(int s, size_t k) {
    const auto *leaf = static_cast<const FiniteDiscreteInputNode *>(out_.side[s].g->node_ptrs[k]);
    const size_t card = leaf->support_size();
    const std::vector<double> *D = ctx_.get_dist(s, leaf->scope_var_c(), card);
    return {k, D, &leaf->table(), leaf_expected_distance(leaf->table().data(), D->data(), card)};
  }

  // Fills side s from the leaves describe read and the weights of each sum
  // node k at weights_of(k): the weight vector and the expected distances.
  template <class WeightsOf>
  void describe_internal(int s, WeightsOf weights_of) {
    FlatSide &side = out_.side[s];
    const CompiledCircuit &g = *side.g;
    side.weights.assign(g.children_flat.size(), 0.0);
    side.ed.assign(g.n_nodes, 0.0);
    side.D.assign(g.n_nodes, nullptr);
    side.pmf.assign(g.n_nodes, nullptr);
    for (const LeafSeen &leaf : leaves_[s]) {
      side.D[leaf.k] = leaf.D;
      side.pmf[leaf.k] = leaf.pmf;
      side.ed[leaf.k] = leaf.ed;
    }
    for (size_t k = 0; k < g.n_nodes; ++k) {
      if (g.kinds[k] == kInput) continue;
      poll_();
      const uint32_t *kids = side.child(k);
      const size_t count = side.children(k);
      double ed = 0.0;
      if (g.kinds[k] == kSum) {
        const double *w = weights_of(k);
        std::copy(w, w + count, side.weights.begin() + g.child_off[k]);
        for (size_t c = 0; c < count; ++c) ed = fold_sum_child(ed, w[c], side.ed[kids[c]]);
      } else {
        for (size_t c = 0; c < count; ++c) ed = fold_product_child(ed, side.ed[kids[c]]);
      }
      side.ed[k] = ed;
    }
  }

  // The frame's next child pair, in the order its handler values them.
  Request child_request(const Frame &f) const {
    const uint32_t *A = out_.side[f.side_P].child(f.posP);
    const uint32_t *B = out_.side[f.side_Q].child(f.posQ);
    const size_t c = f.next;
    switch (f.kind) {
      case kSumPair:
      case kProdPair: return {A[f.i], B[f.j], f.side_P, f.side_Q};
      case kSumProdPair:
        // The sum option's pairs (child of the sum node, product node), then
        // the product option's (child of the product node, sum node).
        if (c < f.n) return {A[c], f.posQ, f.side_P, f.side_Q};
        return {B[c - f.n], f.posP, f.side_Q, f.side_P};
      default:
        return {A[c], f.posQ, f.side_P, f.side_Q};
    }
  }

  void deliver(Frame &f, size_t num) {
    w_.values[f.area + f.next] = out_.vals[num];
    ++f.next;
    if (++f.j == f.m) {  // grid kinds; others do not read i and j
      f.j = 0;
      ++f.i;
    }
  }

  // The number of the pair (x on side sx, y on side sy) when it is valued
  // already or can be valued at once (two leaves); otherwise pushes its frame
  // and returns kPending. Dispatches as couple_value does: a mixed pair goes to
  // its handler with the sum node first (sum with product or leaf) or the
  // product node first (product with leaf); two products with the one with
  // more children first; every swap moves a node together with its side.
  size_t request(uint32_t x, int sx, uint32_t y, int sy) {
    const uint32_t known = sx == 0 ? out_.memo.find(x, y) : out_.memo.find(y, x);
    if (known != PagedPairIndex::kNone) return known;
    poll_();
    const int kx = out_.side[sx].g->kinds[x], ky = out_.side[sy].g->kinds[y];
    auto known_kind = [](int k) { return k >= kSum && k <= kInput; };
    if (!known_kind(kx) || !known_kind(ky))
      raise_not_implemented("MORV coupling not implemented for this pair");
    switch (kx * 3 + ky) {
      case kInput * 3 + kInput: return leaf(x, sx, y, sy);
      case kSum * 3 + kSum: return push(kSumPair, x, sx, y, sy);
      case kSum * 3 + kProduct: return push(kSumProdPair, x, sx, y, sy);
      case kSum * 3 + kInput: return push(kSumOtherPair, x, sx, y, sy);
      case kProduct * 3 + kSum: return push(kSumProdPair, y, sy, x, sx);
      case kProduct * 3 + kProduct:
        return out_.side[sx].children(x) >= out_.side[sy].children(y) ? push(kProdPair, x, sx, y, sy)
                                                              : push(kProdPair, y, sy, x, sx);
      case kProduct * 3 + kInput: return push(kProdOtherPair, x, sx, y, sy);
      case kInput * 3 + kSum: return push(kSumOtherPair, y, sy, x, sx);
      default: return push(kProdOtherPair, y, sy, x, sx);  // leaf with product
    }
  }

  size_t push(int kind, uint32_t posP, int side_P, uint32_t posQ, int side_Q) {
    const FlatSide &P = out_.side[side_P], &Q = out_.side[side_Q];
    Frame f{posP, posQ, side_P, side_Q, kind, P.children(posP), Q.children(posQ), 0, 0, 0, 0,
            w_.values.size()};
    switch (kind) {
      case kSumPair:
      case kProdPair: f.total = f.n * f.m; break;
      case kSumOtherPair: f.total = f.n; break;
      case kProdOtherPair:
        refuse_childless(f.n, P.g->node_ids[posP], Q.g->node_ids[posQ]);
        f.total = f.n;
        break;
      default:  // kSumProdPair: P the sum node, Q the product node
        refuse_childless(f.m, Q.g->node_ids[posQ], P.g->node_ids[posP]);
        f.total = f.n + f.m;
        break;
    }
    w_.values.resize(f.area + f.total);
    w_.stack.push_back(f);
    return kPending;
  }

  // Numbers the pair just valued, memoises it and, when recording, appends
  // its blank record (the caller fills it).
  size_t finish(const Frame &f, double value) { return finish(f.posP, f.side_P, f.posQ, value); }
  size_t finish(uint32_t posP, int side_P, uint32_t posQ, double value) {
    const size_t num = out_.vals.size();
    if (num >= PagedPairIndex::kNone) throw std::bad_alloc();  // numbers are 32-bit
    out_.vals.push_back(value);
    if (side_P == 0)
      out_.memo.insert(posP, posQ, uint32_t(num));
    else
      out_.memo.insert(posQ, posP, uint32_t(num));
    if (record_) out_.tape.append(posP, side_P, posQ);
    return num;
  }

  size_t leaf(uint32_t posP, int side_P, uint32_t posQ, int side_Q) {
    const FlatSide &P = out_.side[side_P], &Q = out_.side[side_Q];
    const size_t n = P.pmf[posP]->size(), m = Q.pmf[posQ]->size();
    const double value = natives().nw_run(*P.pmf[posP], *Q.pmf[posQ], *P.D[posP], *Q.D[posQ], n,
                                          m, w_.lf_rows, w_.lf_cols, w_.lf_vals, w_.lf_modes);
    // The reverse sweep makes the plan again (n + m - 1 steps at most) if it
    // reaches the pair.
    if (scratch_) scratch_->fit(n && m ? n + m - 1 : 0, n, m);
    return finish(posP, side_P, posQ, value);
  }

  size_t complete(const Frame &f) {
    poll_(f.total + 1);
    switch (f.kind) {
      case kSumPair: return sum_sum(f);
      case kProdPair: return prod_prod(f);
      case kSumOtherPair: return sum_other(f);
      case kProdOtherPair: return prod_other(f);
      default: return max_sum_prod(f);
    }
  }

  size_t sum_sum(const Frame &f) {
    const size_t n = f.n, m = f.m, cells = n * m;
    const double *V = w_.values.data() + f.area;
    // Minimising the cost -V makes the plan the one with the largest sum plan * V.
    w_.cost.resize(cells);
    for (size_t k = 0; k < cells; ++k) w_.cost[k] = -V[k];
    w_.plan.resize(cells);
    w_.u.resize(n);
    w_.v.resize(m);
    const double *theta = out_.side[f.side_P].weight(f.posP);
    const double *phi = out_.side[f.side_Q].weight(f.posQ);
    if (natives().transport_with_duals(w_.cost.data(), theta, phi, n, m, w_.plan.data(),
                                       w_.u.data(), w_.v.data()) != 0) {
      nb::gil_scoped_acquire locked;  // the solver left its exception set
      throw nb::python_error();
    }
    const size_t num = finish(f, plan_value(w_.plan.data(), V, cells));
    if (record_) out_.tape.choose_plan(w_.plan.data(), w_.u.data(), w_.v.data(), n, m);
    return num;
  }

  size_t prod_prod(const Frame &f) {
    const size_t n = f.n, m = f.m, cells = n * m;
    const FlatSide &P = out_.side[f.side_P], &Q = out_.side[f.side_Q];
    const uint32_t *A = P.child(f.posP), *B = Q.child(f.posQ);
    const double *V = w_.values.data() + f.area;
    w_.d_q.resize(m);
    w_.d_p.resize(n);
    for (size_t j = 0; j < m; ++j) w_.d_q[j] = Q.ed[B[j]];
    for (size_t i = 0; i < n; ++i) w_.d_p[i] = P.ed[A[i]];
    w_.gw_cost.resize(cells);
    w_.cost.resize(cells);
    const double base_cost = product_pair_costs(V, w_.d_p.data(), w_.d_q.data(), n, m,
                                                w_.gw_cost.data(), w_.cost.data());
    natives().assignment_min(w_.cost.data(), n, m, w_.row_ind, w_.col_ind);
    const double value = assigned_value(base_cost, w_.gw_cost.data(), n, m, w_.row_ind, w_.col_ind,
                                        P.g->node_ids[f.posP], Q.g->node_ids[f.posQ]);
    const size_t num = finish(f, value);
    if (record_) out_.tape.choose_matching(w_.row_ind, w_.col_ind);
    if (scratch_) scratch_->fit(0, n, m);
    return num;
  }

  size_t sum_other(const Frame &f) {
    const size_t nc = f.n;
    const double *V = w_.values.data() + f.area, *theta = out_.side[f.side_P].weight(f.posP);
    return finish(f, mixture_value(V, theta, nc));
  }

  size_t prod_other(const Frame &f) {
    const size_t nc = f.n;
    const FlatSide &P = out_.side[f.side_P];
    const uint32_t *A = P.child(f.posP);
    const double d_q = out_.side[f.side_Q].ed[f.posQ];
    const double *V = w_.values.data() + f.area;
    w_.d_p.resize(nc);
    for (size_t i = 0; i < nc; ++i) w_.d_p[i] = P.ed[A[i]];
    const size_t best_idx = best_child(V, w_.d_p.data(), nc, d_q);
    const double value = product_option_value(V, w_.d_p.data(), nc, d_q, best_idx);
    const size_t num = finish(f, value);
    if (record_) out_.tape.choose_best(best_idx);
    return num;
  }

  // P the sum node S, Q the product node R: the larger of mixing over S's
  // children (sum option) and coupling S with one child of R (product option).
  size_t max_sum_prod(const Frame &f) {
    const size_t ns = f.n, nr = f.m;
    const FlatSide &S = out_.side[f.side_P], &R = out_.side[f.side_Q];
    const double *so_V = w_.values.data() + f.area, *so_theta = S.weight(f.posP);
    const double sum_value = mixture_value(so_V, so_theta, ns);

    const uint32_t *RC = R.child(f.posQ);
    const double *po_V = so_V + ns;
    const double d_q = S.ed[f.posP];
    w_.d_p.resize(nr);
    for (size_t j = 0; j < nr; ++j) w_.d_p[j] = R.ed[RC[j]];
    const size_t best_idx = best_child(po_V, w_.d_p.data(), nr, d_q);
    const double prod_value = product_option_value(po_V, w_.d_p.data(), nr, d_q, best_idx);

    // Equal values take the sum option; a NaN on either side takes the product option.
    const bool sum_wins = sum_value >= prod_value;
    const size_t num = finish(f, sum_wins ? sum_value : prod_value);
    if (record_) out_.tape.choose_best(best_idx, sum_wins ? 0 : 1);
    return num;
  }

  MORVContext &ctx_;
  FlatValuation &out_;
  FlatWork &w_;  // the stack, child values and handler scratch, in `out`
  const bool record_;
  TapeScratch *const scratch_;
  interrupt::Poll poll_;
  bool from_arrays_[2] = {false, false};  // describe left side s to run()
  std::vector<LeafSeen> leaves_[2];       // the leaves describe read for it
};

}  // namespace

double flat_couple_roots(MORVContext &ctx, FlatValuation &out, bool record,
                         TapeScratch *scratch, const std::function<void()> &then) {
  FlatRecursion recursion(ctx, out, record, scratch);
  double value = 0.0;
  std::exception_ptr failure;
  {
    // The recursion calls no Python code: the solvers take the lock only to
    // raise, Ctrl-C checks take it for a moment.
    nb::gil_scoped_release unlocked;
    try {
      value = recursion.run();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && then) then();
  }
  if (failure) std::rethrow_exception(failure);
  return value;
}

}  // namespace tavro::morv
