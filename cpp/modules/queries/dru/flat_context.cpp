#include "flat_context.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/grad.hpp"
#include "core/grad_pool.hpp"
#include "core/metrics.hpp"
#include "core/operands.hpp"
#include "flat_storage.hpp"
#include "natives.hpp"
#include "sweep_error.hpp"

namespace tavro::dru {

namespace {

size_t child_count(const CompiledCircuit *g, size_t k) {
  return g->child_off[k + 1] - g->child_off[k];
}

size_t child_of(const CompiledCircuit *g, size_t k, size_t pos) {
  return g->children_flat[g->child_off[k] + pos];
}

// Unwinds the untaped pass once a refused transport problem's error is kept.
struct PassStopped {};

}  // namespace

void FlatDRUContext::reset_base() {
  busy.ensure_idle();
  CoupleContext::reset_base();
}

void FlatDRUContext::reset_flat() {
  busy.ensure_idle();
  clear_tables();
}

int FlatDRUContext::traverse(visitproc visit, void *arg) const {
  if (int rc = metric.traverse(visit, arg)) return rc;
  Py_VISIT(g0_obj.ptr());
  Py_VISIT(g1_obj.ptr());
  return CoupleContext::traverse(visit, arg);
}

void FlatDRUContext::clear_objects() {
  clear_tables();
  metric.clear();
}

void FlatDRUContext::clear_tables() {
  CoupleContext::reset_base();
  g0_obj = nb::object();
  g1_obj = nb::object();
  g0 = g1 = nullptr;
  scope_ids.clear();
  flat_pair_to_tape.reset(0);
  etape.clear();
  tape_vals.clear();
  cat1.clear();
  sum1.clear();
  d_cross.clear();
  child_idx.clear();
  cross_blocks.clear();
  plans.clear();
  shared_cells.clear();
  value_now_ = keep_tape_ = false;
  pass_error_ = nullptr;
  pass_metric_ = nullptr;
}

void FlatDRUContext::swap_storage(FlatStorage &storage) {
  busy.ensure_idle();
  std::swap(flat_pair_to_tape, storage.index);
  std::swap(etape, storage.tape);
  std::swap(tape_vals, storage.vals);
  std::swap(tape_adjoints, storage.adjoints);
  std::swap(cat1, storage.cat1);
  std::swap(sum1, storage.sum1);
  std::swap(d_cross, storage.d_cross);
  std::swap(plans, storage.plans);
  std::swap(child_idx, storage.child_idx);
  std::swap(shared_cells, storage.shared_cells);
  std::swap(cross_blocks, storage.cross_blocks);
  std::swap(scope_ids, storage.scope_ids);
}

size_t FlatDRUContext::rows_of(const DRUEntry &e) const {
  return e.kind == kLeafPair ? static_cast<size_t>(g0->leaf_card[e.p0]) : child_count(g0, e.p0);
}

size_t FlatDRUContext::cols_of(const DRUEntry &e) const {
  return e.kind == kLeafPair ? static_cast<size_t>(g1->leaf_card[e.pQ]) : child_count(g1, e.pQ);
}

bool FlatDRUContext::shares_cells(size_t i0, size_t i1) const {
  // The value query without a tape drops a pair's child block once it is valued.
  return !(value_now_ && !keep_tape_) && g0->child_list_shared[i0] && g1->child_list_shared[i1];
}

size_t FlatDRUContext::append_entry(const DRUEntry &entry) {
  size_t idx = etape.size();
  // Child pairs are referred to by 32-bit tape indices (half the memory of the
  // largest pool); a tape this long could not be held in memory anyway.
  if (idx >= UINT32_MAX) throw std::bad_alloc();
  etape.push_back(entry);
  tape_adjoints.push_back(0.0);
  flat_pair_to_tape.insert(entry.p0, entry.pQ, static_cast<uint32_t>(idx));
  return idx;
}

size_t FlatDRUContext::close_pair(DRUEntry &entry) {
  if (!value_now_) return append_entry(entry);
  double value;
  // Valued first: with the tape kept, its plan offsets go into the entry.
  if (!value_entry(*this, entry, keep_tape_, scratch_, value)) {
    pass_error_->capture_python();
    throw PassStopped();
  }
  size_t idx;
  if (keep_tape_) {
    idx = append_entry(entry);
  } else {
    idx = tape_vals.size();
    if (idx >= UINT32_MAX) throw std::bad_alloc();
    flat_pair_to_tape.insert(entry.p0, entry.pQ, static_cast<uint32_t>(idx));
  }
  tape_vals.push_back(value);
  return idx;
}

void FlatDRUContext::match_children(size_t i0, size_t i1) {
  // Children listed in the same scope order are paired position by position,
  // which is the matcher's answer for them; this needs no interpreter lock.
  const size_t s0 = g0->child_off[i0], s1 = g1->child_off[i1];
  const size_t n = g0->child_off[i0 + 1] - s0;
  bool aligned = n == g1->child_off[i1 + 1] - s1;
  // Equal ids mean equal scopes; equal scopes with different ids (hash
  // collisions) go to the matcher, which pairs them the same way.
  for (size_t i = 0; aligned && i < n; ++i)
    aligned = scope_ids.of(0, g0->children_flat[s0 + i]) ==
              scope_ids.of(1, g1->children_flat[s1 + i]);
  if (aligned) {
    row_ind.resize(n);
    col_ind.resize(n);
    for (size_t i = 0; i < n; ++i) row_ind[i] = col_ind[i] = static_cast<int>(i);
    return;
  }
  // The matcher (and its refusals) need the lock, which the untaped pass lacks.
  std::optional<nb::gil_scoped_acquire> lock;
  if (value_now_) lock.emplace();
  natives.match_prod_children_flat(g0, i0, g1, i1, row_ind, col_ind, match_label);
}

size_t FlatDRUContext::cross_block(int var0, int var1, size_t n, size_t m) {
  const size_t size = matrix_size(n, m);
  const uint64_t dims = (uint64_t(n) << 32) | uint64_t(m);
  // The built-in metric gives every pair of variables the same matrix for the
  // same table lengths: one block per lengths, the metric asked once for it.
  if (sizes_alone_)
    if (const size_t *off = cross_blocks.find(0, dims)) return *off;
  cross_scratch.resize(size);
  (value_now_ ? *pass_metric_ : metric.require()).cross(var0, var1, n, m, cross_scratch.data());
  // Leaf pairs over the same two variables and table lengths mostly get the same
  // matrix: such pairs share one block when the metric gave equal numbers.
  const uint64_t vars =
      sizes_alone_ ? 0 : (uint64_t(uint32_t(var0)) << 32) | uint32_t(var1);
  if (const size_t *off = cross_blocks.find(vars, dims))
    if (size == 0 || std::memcmp(d_cross.data() + *off, cross_scratch.data(),
                                 size * sizeof(double)) == 0)
      return *off;
  const size_t off = d_cross.size();
  d_cross.insert(d_cross.end(), cross_scratch.begin(), cross_scratch.end());
  cross_blocks.put(vars, dims, off);
  return off;
}

size_t FlatDRUContext::open_pair(size_t i0, size_t i1, size_t parent_slot) {
  int k0 = g0->kinds[i0], k1 = g1->kinds[i1];
  DRUEntry e;
  e.p0 = static_cast<uint32_t>(i0);
  e.pQ = static_cast<uint32_t>(i1);
  if (k0 == kInput && k1 == kInput) {
    e.kind = kLeafPair;
    e.data_off = cross_block(g0->leaf_var[i0], g1->leaf_var[i1],
                             static_cast<size_t>(g0->leaf_card[i0]),
                             static_cast<size_t>(g1->leaf_card[i1]));
    return close_pair(e);
  }
  size_t count = 0, cols = 0;
  const size_t match_off = match_stack.size();
  if (k0 == kSum && k1 == kSum) {
    e.kind = kSumPair;
    cols = child_count(g1, i1);
    count = child_count(g0, i0) * cols;
    // Its child pairs are those of an earlier sum pair over the same child
    // lists: all recorded, in the same cells.
    if (shares_cells(i0, i1))
      if (const size_t *off =
              shared_cells.find(g0->child_list_first[i0], g1->child_list_first[i1])) {
        e.data_off = *off;
        return close_pair(e);
      }
  } else if (k0 == kProduct && k1 == kProduct) {
    e.kind = kProductPair;
    match_children(i0, i1);
    count = row_ind.size();
    for (size_t r = 0; r < count; ++r) {
      match_stack.push_back(child_of(g0, i0, static_cast<size_t>(row_ind[r])));
      match_stack.push_back(child_of(g1, i1, static_cast<size_t>(col_ind[r])));
    }
  } else {
    throw nb::value_error(("DRU incompatible: cannot couple node kinds " + std::to_string(k0) +
                           " with " + std::to_string(k1)).c_str());
  }
  // The block is taken before the children add theirs behind it.
  e.data_off = child_idx.size();
  child_idx.resize(e.data_off + count);
  record_stack.push_back(RecordFrame{e, 0, count, 0, 0, cols, match_off, parent_slot});
  return kOpened;
}

size_t FlatDRUContext::record_pair(size_t i0, size_t i1) {
  interrupts();
  if (const uint32_t *idx = flat_pair_to_tape.find(i0, i1)) return *idx;
  // Depth-first over the pairs with an explicit stack (no native recursion, so
  // any depth): a pair's children are recorded in order before it, a pair
  // reached twice is recorded once.
  record_stack.clear();
  match_stack.clear();
  size_t done = open_pair(i0, i1, 0);
  if (done != kOpened) return done;
  for (;;) {
    RecordFrame &f = record_stack.back();
    bool opened = false;
    while (f.next < f.count) {
      interrupts();
      const size_t slot = f.entry.data_off + f.next;
      size_t c0, c1;
      if (f.entry.kind == kSumPair) {  // cell (row, col), row-major
        c0 = child_of(g0, f.entry.p0, f.row);
        c1 = child_of(g1, f.entry.pQ, f.col);
        if (++f.col == f.cols) {
          f.col = 0;
          ++f.row;
        }
      } else {
        c0 = match_stack[f.match_off + 2 * f.next];
        c1 = match_stack[f.match_off + 2 * f.next + 1];
      }
      ++f.next;
      if (const uint32_t *idx = flat_pair_to_tape.find(c0, c1)) {
        child_idx[slot] = *idx;
        continue;
      }
      const size_t child = open_pair(c0, c1, slot);
      if (child == kOpened) {  // its frame was pushed: `f` is stale
        opened = true;
        break;
      }
      child_idx[slot] = static_cast<uint32_t>(child);
    }
    if (opened) continue;
    if (f.entry.kind == kSumPair && shares_cells(f.entry.p0, f.entry.pQ))
      shared_cells.put(g0->child_list_first[f.entry.p0], g1->child_list_first[f.entry.pQ],
                       f.entry.data_off);
    done = close_pair(f.entry);
    const size_t parent_slot = f.parent_slot;
    match_stack.resize(f.match_off);
    if (value_now_ && !keep_tape_) child_idx.resize(f.entry.data_off);  // read no more
    record_stack.pop_back();
    if (record_stack.empty()) return done;
    child_idx[parent_slot] = static_cast<uint32_t>(done);
  }
}

double FlatDRUContext::solve_flat(nb::handle c0, nb::handle c1, bool keep_plans) {
  busy.ensure_idle();
  BusyFlag::Scope scope(busy);
  return record_and_sweep(c0, c1, keep_plans);
}

double FlatDRUContext::solve_value_untaped(nb::handle c0, nb::handle c1) {
  busy.ensure_idle();
  BusyFlag::Scope scope(busy);
  return record_and_sweep(c0, c1, false, true);
}

void FlatDRUContext::prepare_tables(bool untaped) {
  scope_ids.build(*g0, *g1);
  flat_pair_to_tape.reset(g0->n_nodes);
  cat1.assign(g1->leaf_pmf_flat.size(), 0.0);
  sum1.assign(g1->children_flat.size(), 0.0);
  if (!untaped) {
    etape.reserve(std::max(g0->n_nodes, g1->n_nodes));
    tape_adjoints.reserve(etape.capacity());
  }
}

double FlatDRUContext::record_and_sweep(nb::handle c0, nb::handle c1, bool keep_plans,
                                        bool untaped) {
  const CompiledCircuit *a = &compiled_of(c0), *b = &compiled_of(c1);
  clear_tables();
  // No array of a circuit without a root may be read.
  require_root(*a);
  require_root(*b);
  g0_obj = nb::borrow(c0);
  g1_obj = nb::borrow(c1);
  g0 = a;
  g1 = b;
  sizes_alone_ = metric.builtin_pnorm() != nullptr;
  if (!match_label.is_valid()) match_label = nb::str("DRU");
  // Under the built-in metric recording needs no lock: the value query without
  // a tape and the gradient query value every pair as it is recorded.
  if (sizes_alone_ && (untaped || keep_plans)) {
    // The pass keeps the metric it started with: while the lock is released,
    // other threads may set the context's `metric`.
    const nb::object pinned = metric.object();
    GroundMetric *ground = &metric.require();
    run_without_lock([this, ground, keep_plans, untaped](SweepError &error) {
      prepare_tables(untaped);
      struct Pass {  // the fields hold for this pass only, however it ends
        FlatDRUContext &ctx;
        Pass(FlatDRUContext &c, SweepError &e, GroundMetric *m, bool keep) : ctx(c) {
          ctx.value_now_ = true;
          ctx.keep_tape_ = keep;
          ctx.pass_error_ = &e;
          ctx.pass_metric_ = m;
        }
        ~Pass() {
          ctx.value_now_ = ctx.keep_tape_ = false;
          ctx.pass_error_ = nullptr;
          ctx.pass_metric_ = nullptr;
        }
      } pass(*this, error, ground, keep_plans);
      try {
        record_pair(g0->root_index, g1->root_index);
      } catch (const PassStopped &) {
      }
    });
    return tape_vals.back();
  }
  prepare_tables(untaped);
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
  return nb::make_tuple(nb::float_(value), nb::cast(GradBundle{value, grads_for(1), grads_for(0)}));
}

nb::dict FlatDRUContext::grads_for(int sums) const {
  if (!g1) throw nb::value_error("no compiled circuit has been solved by this context");
  return grad_dict_from_pool(*g1, sums != 0 ? sum1 : cat1, sums != 0);
}

}  // namespace tavro::dru
