// The memoised pair recursion over node objects: solve, the dispatch over the
// nine kind combinations (dispatch.hpp), and the tape entry a valued pair records.
#include <nanobind/nanobind.h>

#include "core/deep.hpp"
#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/dispatch.hpp"
#include "modules/queries/morv/errors.hpp"

namespace tavro::morv {

void MORVContext::begin_call(CircuitNode *c1, CircuitNode *c2) {
  root0 = nb::borrow(nb::find(c1));
  root1 = nb::borrow(nb::find(c2));
  reset_morv();
}

void MORVContext::prepare(CircuitNode *c1, CircuitNode *c2) {
  begin_call(c1, c2);
  ed_node(c1, 0, d_1, nullptr);
  ed_node(c2, 1, d_2, &d_2_order);
}

double MORVContext::solve(CircuitNode *c1, CircuitNode *c2) {
  prepare(c1, c2);
  reserve_memo();
  return couple_value(c1, c2, 0, 1);
}

double MORVContext::couple_value(CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
  if (deep::stack_low())
    return deep::on_fresh_stack([&] { return couple_value(P, Q, sP, sQ); });
  interrupts();
  uint64_t key = pair_key(P, Q, sP, sQ);
  auto found = morv_memo.find(key);
  if (found != morv_memo.end()) return found->second;

  auto known = [](const CircuitNode *node) { return node->node_kind >= 0 && node->node_kind <= 2; };
  if (!known(P) || !known(Q)) raise_not_implemented("MORV coupling not implemented for this pair");

  const double value = dispatch_pair(*this, P, Q, sP, sQ);
  // Also on the way back up: a deep descent returns through every level.
  interrupts();
  morv_memo.emplace(key, value);
  if (morv_memo.size() > upfront_pairs && upfront_pairs < reserved_pairs) widen_memo();
  return value;
}

size_t MORVContext::morv_append_tape(std::unique_ptr<TapeEntry> entry, CircuitNode *P,
                                     CircuitNode *Q, int sP, int sQ) {
  size_t idx = tape.size();
  tape_adjoints.push_back(0.0);
  try {
    tape.push_back(std::move(entry));
  } catch (...) {
    tape_adjoints.pop_back();  // keep one adjoint per entry
    throw;
  }
  morv_tape_idx[pair_key(P, Q, sP, sQ)] = idx;
  return idx;
}

}  // namespace tavro::morv
