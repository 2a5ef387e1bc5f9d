#include "flat_tape.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/deep.hpp"
#include "core/operands.hpp"
#include "matching.hpp"
#include "natives.hpp"

namespace tavro::expectation {

void FlatTape::clear() {
  entries.clear();
  child_idx.clear();
  row_ind.clear();
  col_ind.clear();
  values.clear();
  value_cells = 0;
}

BusyScope::BusyScope(FlatExpBase &ctx) : ctx_(ctx) {
  if (ctx.busy_) throw std::runtime_error("this flat expectation context is in use by another call");
  ctx.busy_ = true;
}

const CompiledCircuit &compiled_operand(nb::handle c) {
  const CompiledCircuit &g = compiled_of(c);
  if (g.n_nodes == 0)
    throw nb::value_error("expectation: a CompiledCircuit without nodes cannot be queried");
  return g;
}

void FlatExpBase::reset_base() {
  if (busy_) throw std::runtime_error("this flat expectation context is in use by another call");
  CoupleContext::reset_base();
}

int FlatExpBase::traverse(visitproc visit, void *arg) const {
  Py_VISIT(g0.ptr());
  Py_VISIT(g1.ptr());
  return CoupleContext::traverse(visit, arg);
}

void FlatExpBase::_reset_flat() {
  CoupleContext::reset_base();
  g0 = nb::none();
  g1 = nb::none();
  c0_ = c1_ = nullptr;
  flat_pair_to_tape.clear();
  etape.clear();
  tape_vals.clear();
  cat0.clear();
  cat1.clear();
  sum0.clear();
  sum1.clear();
}

size_t FlatExpBase::_record_pair(size_t i0, size_t i1) {
  if (deep::stack_low()) return deep::on_fresh_stack([&] { return _record_pair(i0, i1); });
  interrupts();
  if (const uint64_t *known = flat_pair_to_tape.find(i0, i1)) return *known;
  const CompiledCircuit &a = *c0_, &b = *c1_;
  const int k0 = a.kinds[i0], k1 = b.kinds[i1];
  ExpEntry e;
  e.pP = i0;
  e.pQ = i1;
  if (k0 == kInput && k1 == kInput) {
    if (a.leaf_var[i0] != b.leaf_var[i1])
      throw nb::value_error("expectation incompatible: leaf scope variables differ");
    if (a.leaf_card[i0] != b.leaf_card[i1])
      throw nb::value_error("expectation incompatible: leaf support sizes differ");
    e.kind = kLeafPair;
    e.n = static_cast<size_t>(a.leaf_card[i0]);
  } else if (k0 == kSum && k1 == kSum) {
    const size_t s0 = a.child_off[i0], s1 = b.child_off[i1];
    const size_t n = a.child_off[i0 + 1] - s0, m = b.child_off[i1 + 1] - s1;
    e.kind = kSumPair;
    e.n = n;
    e.m = m;
    e.child_at = etape.child_idx.size();
    etape.child_idx.resize(e.child_at + n * m);
    e.value_at = etape.value_cells;
    etape.value_cells += n * m;
    // Every cell is filled; the pool may move while the children are recorded.
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j) {
        const size_t c = _record_pair(a.children_flat[s0 + i], b.children_flat[s1 + j]);
        etape.child_idx[e.child_at + i * m + j] = c;
      }
  } else if (k0 == kProduct && k1 == kProduct) {
    const size_t s0 = a.child_off[i0], s1 = b.child_off[i1];
    const size_t n = a.child_off[i0 + 1] - s0, m = b.child_off[i1 + 1] - s1;
    e.kind = kProdPair;
    e.n = n;
    e.m = m;
    match_children_flat(a, i0, b, i1, match_rows_, match_cols_);
    // Rows are taken by position: the matcher returns row_ind = 0 .. n-1.
    e.match_at = etape.row_ind.size();
    etape.row_ind.insert(etape.row_ind.end(), match_rows_.begin(), match_rows_.end());
    etape.col_ind.insert(etape.col_ind.end(), match_cols_.begin(), match_cols_.end());
    e.child_at = etape.child_idx.size();
    etape.child_idx.resize(e.child_at + n, no_tape_idx());
    e.value_at = etape.value_cells;
    etape.value_cells += n;
    for (size_t t = 0; t < n; ++t) {
      const size_t c = static_cast<size_t>(etape.col_ind[e.match_at + t]);
      const size_t child = _record_pair(a.children_flat[s0 + t], b.children_flat[s1 + c]);
      etape.child_idx[e.child_at + t] = child;
    }
  } else {
    std::string msg = "expectation incompatible: cannot couple node kinds " + std::to_string(k0) +
                      " with " + std::to_string(k1);
    throw nb::value_error(msg.c_str());
  }
  // Also on the way back up: a deep descent returns through every level.
  interrupts();
  // Appended after all its child pairs: the tape is in post-order, roots last.
  const size_t idx = etape.size();
  etape.entries.push_back(e);
  tape_adjoints.push_back(0.0);
  flat_pair_to_tape.insert(i0, i1, idx);
  return idx;
}

}  // namespace tavro::expectation
