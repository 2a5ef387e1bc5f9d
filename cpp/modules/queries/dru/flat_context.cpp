#include "flat_context.hpp"

#include <string>
#include <utility>

#include "core/deep.hpp"
#include "core/grad.hpp"
#include "core/metrics.hpp"
#include "natives.hpp"
#include "sweep_error.hpp"

namespace tavro::dru {

namespace {

const CompiledCircuit *as_compiled(nb::handle obj) {
  CompiledCircuit *g = nullptr;
  if (!nb::try_cast<CompiledCircuit *>(obj, g) || !g)
    throw nb::type_error("expected a CompiledCircuit");
  return g;
}

size_t child_count(const CompiledCircuit *g, size_t k) {
  return g->child_off[k + 1] - g->child_off[k];
}

size_t child_of(const CompiledCircuit *g, size_t k, size_t pos) {
  return g->children_flat[g->child_off[k] + pos];
}

}  // namespace

void FlatDRUContext::reset_base() {
  busy.ensure_idle();
  CoupleContext::reset_base();
}

void FlatDRUContext::reset_flat() {
  busy.ensure_idle();
  clear_tables();
}

void FlatDRUContext::clear_tables() {
  CoupleContext::reset_base();
  g0_obj = nb::object();
  g1_obj = nb::object();
  g0 = g1 = nullptr;
  flat_pair_to_tape.clear();
  etape.clear();
  tape_vals.clear();
  cat1.clear();
  sum1.clear();
  d_cross.clear();
  child_idx.clear();
  step_rows.clear();
  step_cols.clear();
  step_modes.clear();
  plans.clear();
}

size_t FlatDRUContext::append_entry(const DRUEntry &entry) {
  size_t idx = etape.size();
  etape.push_back(entry);
  tape_adjoints.push_back(0.0);
  flat_pair_to_tape.insert(flat_pair_key(entry.p0, entry.pQ), idx);
  return idx;
}

size_t FlatDRUContext::record_pair(size_t i0, size_t i1) {
  if (deep::stack_low()) return deep::on_fresh_stack([&] { return record_pair(i0, i1); });
  interrupts();
  if (const size_t *idx = flat_pair_to_tape.find(flat_pair_key(i0, i1))) return *idx;
  int k0 = g0->kinds[i0], k1 = g1->kinds[i1];
  DRUEntry e;
  e.p0 = i0;
  e.pQ = i1;
  if (k0 == kInput && k1 == kInput) {
    e.kind = kLeafPair;
    e.n = static_cast<size_t>(g0->leaf_card[i0]);
    e.m = static_cast<size_t>(g1->leaf_card[i1]);
    e.data_off = d_cross.size();
    d_cross.resize(e.data_off + matrix_size(e.n, e.m), 0.0);
    metric.require().cross(g0->leaf_var[i0], g1->leaf_var[i1], e.n, e.m,
                           d_cross.data() + e.data_off);
  } else if (k0 == kSum && k1 == kSum) {
    e.kind = kSumPair;
    e.n = child_count(g0, i0);
    e.m = child_count(g1, i1);
    // The block is taken before the children add theirs behind it.
    e.data_off = child_idx.size();
    child_idx.resize(e.data_off + e.n * e.m);
    for (size_t a = 0; a < e.n; ++a)
      for (size_t b = 0; b < e.m; ++b)
        child_idx[e.data_off + a * e.m + b] =
            record_pair(child_of(g0, i0, a), child_of(g1, i1, b));
  } else if (k0 == kProduct && k1 == kProduct) {
    e.kind = kProductPair;
    e.n = child_count(g0, i0);
    e.m = child_count(g1, i1);
    std::vector<int> row_ind, col_ind;
    natives.match_prod_children_flat(g0, i0, g1, i1, row_ind, col_ind, nb::str("DRU"));
    e.data_off = child_idx.size();
    child_idx.resize(e.data_off + row_ind.size());
    for (size_t r = 0; r < row_ind.size(); ++r)
      child_idx[e.data_off + r] = record_pair(child_of(g0, i0, static_cast<size_t>(row_ind[r])),
                                              child_of(g1, i1, static_cast<size_t>(col_ind[r])));
  } else {
    throw nb::value_error(("DRU incompatible: cannot couple node kinds " + std::to_string(k0) +
                           " with " + std::to_string(k1)).c_str());
  }
  return append_entry(e);
}

double FlatDRUContext::solve_flat(nb::handle c0, nb::handle c1, bool keep_plans) {
  busy.ensure_idle();
  BusyFlag::Scope scope(busy);
  return record_and_sweep(c0, c1, keep_plans);
}

double FlatDRUContext::record_and_sweep(nb::handle c0, nb::handle c1, bool keep_plans) {
  const CompiledCircuit *a = as_compiled(c0), *b = as_compiled(c1);
  clear_tables();
  // No array of a circuit without nodes may be read (it has no root).
  if (a->n_nodes == 0 || b->n_nodes == 0)
    throw nb::value_error("DRU: a compiled circuit without nodes has no root to couple");
  g0_obj = nb::borrow(c0);
  g1_obj = nb::borrow(c1);
  g0 = a;
  g1 = b;
  cat1.assign(g1->leaf_pmf_flat.size(), 0.0);
  sum1.assign(g1->children_flat.size(), 0.0);
  record_pair(g0->root_index, g1->root_index);
  tape_vals.assign(etape.size(), 0.0);
  run_without_lock(
      [this, keep_plans](SweepError &error) { dru_forward_core(*this, keep_plans, error); });
  return tape_vals.back();
}

nb::object FlatDRUContext::solve_with_grad(nb::handle c0, nb::handle c1) {
  busy.ensure_idle();
  BusyFlag::Scope scope(busy);
  double value = record_and_sweep(c0, c1, true);
  tape_adjoints.back() = 1.0;
  run_without_lock([this](SweepError &) { dru_backward_core(*this); });
  GradBundle grads;
  grads.value = value;
  grads.sum_grads = grads_for(1);
  grads.cat_grads = grads_for(0);
  return nb::make_tuple(nb::float_(value), nb::cast(std::move(grads)));
}

nb::dict FlatDRUContext::grads_for(int sums) const {
  if (!g1) throw nb::value_error("no compiled circuit has been solved by this context");
  nb::dict out;
  for (size_t k = 0; k < g1->n_nodes; ++k) {
    const std::vector<double> *pool = nullptr;
    size_t start = 0, stop = 0;
    if (sums != 0 && g1->kinds[k] == kSum) {
      pool = &sum1;
      start = g1->child_off[k];
      stop = g1->child_off[k + 1];
    } else if (sums == 0 && g1->kinds[k] == kInput) {
      pool = &cat1;
      start = g1->leaf_pmf_off[k];
      stop = start + static_cast<size_t>(g1->leaf_card[k]);
    } else {
      continue;
    }
    out[nb::int_(g1->node_ids[k])] =
        numpy_from_vector(std::vector<double>(pool->begin() + start, pool->begin() + stop));
  }
  return out;
}

}  // namespace tavro::dru
