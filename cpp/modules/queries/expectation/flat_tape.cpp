#include "flat_tape.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/deep.hpp"
#include "natives.hpp"

namespace tavro::expectation {

BusyScope::BusyScope(FlatExpBase &ctx) : ctx_(ctx) {
  if (ctx.busy_) throw std::runtime_error("this flat expectation context is in use by another call");
  ctx.busy_ = true;
}

const CompiledCircuit &compiled_operand(nb::handle c) {
  const CompiledCircuit &g = nb::cast<const CompiledCircuit &>(c);
  if (g.n_nodes == 0) throw nb::value_error("expectation: a CompiledCircuit without nodes cannot be queried");
  return g;
}

void FlatExpBase::reset_base() {
  if (busy_) throw std::runtime_error("this flat expectation context is in use by another call");
  CoupleContext::reset_base();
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
  if (const size_t *known = flat_pair_to_tape.find(i0, i1)) return *known;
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
    e.child_idx.resize(n * m);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < m; ++j)
        e.child_idx[i * m + j] = _record_pair(a.children_flat[s0 + i], b.children_flat[s1 + j]);
  } else if (k0 == kProduct && k1 == kProduct) {
    const size_t s0 = a.child_off[i0], s1 = b.child_off[i1];
    const size_t n = a.child_off[i0 + 1] - s0, m = b.child_off[i1 + 1] - s1;
    e.kind = kProdPair;
    e.n = n;
    e.m = m;
    natives.match_prod_children_flat(&a, i0, &b, i1, e.row_ind, e.col_ind, match_label());
    e.child_idx.assign(n * m, no_tape_idx());
    // Rows are taken by position: the matcher returns row_ind = 0 .. n-1.
    for (size_t t = 0; t < n; ++t) {
      const size_t c = static_cast<size_t>(e.col_ind[t]);
      e.child_idx[t * m + c] = _record_pair(a.children_flat[s0 + t], b.children_flat[s1 + c]);
    }
  } else {
    std::string msg = "expectation incompatible: cannot couple node kinds " + std::to_string(k0) +
                      " with " + std::to_string(k1);
    throw nb::value_error(msg.c_str());
  }
  // Appended after all its child pairs: the tape is in post-order, roots last.
  const size_t idx = etape.size();
  etape.push_back(std::move(e));
  tape_adjoints.push_back(0.0);
  flat_pair_to_tape.put(i0, i1, idx);
  return idx;
}

}  // namespace tavro::expectation
