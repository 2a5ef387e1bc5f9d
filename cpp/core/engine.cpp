#include "core/engine.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace tavro {

const size_t kNoTapeIdx = NO_TAPE_IDX;

TapeEntry::~TapeEntry() = default;

void Tape::push_back(std::unique_ptr<TapeEntry> entry) {
  if (entry->P) entry->held_P_ = nb::borrow(nb::find(entry->P));
  if (entry->Q) entry->held_Q_ = nb::borrow(nb::find(entry->Q));
  entries_.push_back(std::move(entry));
}
CoupleContext::~CoupleContext() = default;

bool CoupleContext::memo_get(const CircuitNode *P, const CircuitNode *Q, double &out) const {
  const double *v = couple_memo_.find(key(P), key(Q));
  if (!v) return false;
  out = *v;
  return true;
}

void CoupleContext::memo_put(const CircuitNode *P, const CircuitNode *Q, double value) {
  couple_memo_.put(key(P), key(Q), value);
}

size_t CoupleContext::lookup_pair_tape_idx(const CircuitNode *P, const CircuitNode *Q) const {
  const size_t *idx = pair_to_tape_.find(key(P), key(Q));
  return idx ? *idx : NO_TAPE_IDX;
}

size_t CoupleContext::append_tape(std::unique_ptr<TapeEntry> entry, const CircuitNode *P,
                                  const CircuitNode *Q) {
  size_t idx = tape.size();
  tape.push_back(std::move(entry));
  tape_adjoints.push_back(0.0);
  pair_to_tape_.put(key(P), key(Q), idx);
  return idx;
}

double *CoupleContext::sum_grad_arr(int side, const CircuitNode *node, size_t n) {
  return sum_grads[side != 0].get(node->id, n);
}

double *CoupleContext::cat_grad_arr(int side, const CircuitNode *node, size_t n) {
  return cat_grads[side != 0].get(node->id, n);
}

void CoupleContext::run_backward() {
  for (size_t i = tape.size(); i-- > 0;) {
    interrupts();
    double g = tape_adjoints[i];
    if (g == 0.0) continue;
    tape[i]->backward(*this, g);
  }
}

void CoupleContext::reset_base() {
  couple_memo_.clear();
  pair_to_tape_.clear();
  tape.clear();
  tape_adjoints.clear();
}

namespace {

// Pairs positions of two lists of scopes: for each i ascending, the lowest unused
// j whose scope equals scopes_p[i].
void match_scopes(const std::vector<const std::vector<int> *> &scopes_p,
                  const std::vector<const std::vector<int> *> &scopes_q,
                  std::vector<int> &row_ind, std::vector<int> &col_ind, nb::handle label) {
  size_t n = scopes_p.size(), m = scopes_q.size();
  // The label is turned into text only when a refusal needs it: the queries call
  // this once per product pair.
  auto prefix = [&] { return nb::cast<std::string>(nb::str(label)) + " incompatible: "; };
  if (n != m)
    throw nb::value_error((prefix() + "product nodes have different numbers of children (" +
                           std::to_string(n) + " vs " + std::to_string(m) + ")").c_str());
  // Q's positions sorted by scope (stable, so equal scopes stay in position order).
  std::vector<size_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  auto less = [&](size_t a, size_t b) { return *scopes_q[a] < *scopes_q[b]; };
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<char> taken(m, 0);
  row_ind.clear();
  col_ind.clear();
  for (size_t i = 0; i < n; ++i) {
    auto it = std::lower_bound(order.begin(), order.end(), scopes_p[i],
                               [&](size_t j, const std::vector<int> *s) { return *scopes_q[j] < *s; });
    while (it != order.end() && *scopes_q[*it] == *scopes_p[i] && taken[*it]) ++it;
    if (it == order.end() || *scopes_q[*it] != *scopes_p[i])
      throw nb::value_error((prefix() + "child " + std::to_string(i) +
                             " of the first product node has no partner with the same scope "
                             "among the children of the second").c_str());
    taken[*it] = 1;
    row_ind.push_back(static_cast<int>(i));
    col_ind.push_back(static_cast<int>(*it));
  }
}

}  // namespace

void match_prod_children(const ProductNode *P, const ProductNode *Q, std::vector<int> &row_ind,
                         std::vector<int> &col_ind, nb::handle label) {
  std::vector<const std::vector<int> *> sp, sq;
  for (size_t i = 0; i < P->num_children(); ++i) sp.push_back(P->child_at(i)->scope.get());
  for (size_t j = 0; j < Q->num_children(); ++j) sq.push_back(Q->child_at(j)->scope.get());
  match_scopes(sp, sq, row_ind, col_ind, label);
}

void match_prod_children_flat(const CompiledCircuit *g0, size_t i0, const CompiledCircuit *g1,
                              size_t i1, std::vector<int> &row_ind, std::vector<int> &col_ind,
                              nb::handle label) {
  auto scopes_of = [](const CompiledCircuit *g, size_t k) {
    std::vector<const std::vector<int> *> out;
    for (uint32_t e = g->child_off[k]; e < g->child_off[k + 1]; ++e)
      out.push_back(g->scopes[g->children_flat[e]].get());
    return out;
  };
  match_scopes(scopes_of(g0, i0), scopes_of(g1, i1), row_ind, col_ind, label);
}

}  // namespace tavro
