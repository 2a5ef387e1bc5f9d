/*
 * Stores the coupling tape and each context's maps, runs the reverse sweep, and pairs the children
 * of two product nodes by scope. A recursion checks memo_get before valuing a pair and stores the
 * result with memo_put. While recording, it appends the pair's entry with append_tape, which keeps
 * the tape, its adjoint array and the pair-to-index map in step. run_backward then walks the tape
 * from the end, and take_grad_bundle hands one side's gathered gradients to Python.
 */
#include "core/engine.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace tavro {

const size_t kNoTapeIdx = NO_TAPE_IDX;

TapeEntry::~TapeEntry() = default;

// Holds a Python reference to the object of each non-null node, so the node lives as long as the
// entry does, even an entry kept from Python after its tape is cleared.
void Tape::push_back(std::unique_ptr<TapeEntry> entry) {
  if (entry->P) entry->held_P_ = nb::borrow(nb::find(entry->P));
  if (entry->Q) entry->held_Q_ = nb::borrow(nb::find(entry->Q));
  entries_.push_back(std::move(entry));
}
int Tape::traverse(visitproc visit, void *arg) const {
  for (const auto &entry : entries_) {
    Py_VISIT(entry->held_P_.ptr());
    Py_VISIT(entry->held_Q_.ptr());
  }
  return 0;
}

CoupleContext::~CoupleContext() = default;

int CoupleContext::traverse(visitproc visit, void *arg) const { return tape.traverse(visit, arg); }

// Emptying the tape drops every held node reference; the memo and the pair map store plain address
// keys, not objects.
void CoupleContext::clear_objects() { CoupleContext::reset_base(); }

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
  // The new entry's index is the tape size before the push: on a tape of 3 entries it is 3.
  // tape_adjoints grows with it, so tape_adjoints[idx] is this entry's adjoint and starts at 0.
  size_t idx = tape.size();
  tape.push_back(std::move(entry));
  tape_adjoints.push_back(0.0);
  pair_to_tape_.put(key(P), key(Q), idx);
  return idx;
}

double *CoupleContext::sum_grad_arr(int side, const CircuitNode *node, size_t n) {
  // Any nonzero side selects accumulator 1, and arrays are keyed by node id, not by address.
  return sum_grads[side != 0].get(node->id, n);
}

double *CoupleContext::cat_grad_arr(int side, const CircuitNode *node, size_t n) {
  return cat_grads[side != 0].get(node->id, n);
}

void CoupleContext::run_backward() {
  // i-- > 0 visits size-1 down to 0 and does nothing on an empty tape. Each entry is appended
  // after its child pairs, so every later entry that passes adjoint to entry i has already run.
  for (size_t i = tape.size(); i-- > 0;) {
    interrupts();
    double g = tape_adjoints[i];
    if (g == 0.0) continue;
    tape[i]->backward(*this, g);
  }
}

nb::object CoupleContext::take_grad_bundle(int side, double value) {
  return nb::cast(GradBundle{value, sum_grads[side].take_dict(), cat_grads[side].take_dict()});
}

void CoupleContext::reset_base() {
  // All four are cleared together: a tape index left in pair_to_tape_ would point past the new
  // tape or at the wrong entry.
  couple_memo_.clear();
  pair_to_tape_.clear();
  tape.clear();
  tape_adjoints.clear();
}

namespace {

// Product nodes with at most this many children are matched by a direct scan.
constexpr size_t kScanChildren = 64;

// Pairs positions of two lists of scopes: for each i ascending, the lowest unused
// j whose scope equals scope_p(i). scope_p and scope_q give the scopes (as
// `const std::vector<int> &`) of positions i < n and j < m.
template <class ScopeP, class ScopeQ>
void match_scopes(size_t n, size_t m, ScopeP scope_p, ScopeQ scope_q, std::vector<int> &row_ind,
                  std::vector<int> &col_ind, nb::handle label) {
  // The label is turned into text only when a refusal needs it: the queries call
  // this once per product pair.
  auto prefix = [&] { return nb::cast<std::string>(nb::str(label)) + " incompatible: "; };
  if (n != m)
    throw nb::value_error((prefix() + "product nodes have different numbers of children (" +
                           std::to_string(n) + " vs " + std::to_string(m) + ")").c_str());
  auto no_partner = [&](size_t i) {
    return nb::value_error((prefix() + "child " + std::to_string(i) +
                            " of the first product node has no partner with the same scope "
                            "among the children of the second").c_str());
  };
  row_ind.clear();
  col_ind.clear();
  // Worked case: scopes P = [{0}, {1}] and Q = [{1}, {0}]. i = 0 skips j = 0 and takes j = 1; i =
  // 1 takes j = 0, giving col_ind = [1, 0]. The worst case costs n * m scope comparisons.
  if (m <= kScanChildren) {
    // The definition itself, without allocating: children listed in the same
    // scope order (the usual case) pair position by position after one
    // comparison each.
    bool taken[kScanChildren] = {};
    for (size_t i = 0; i < n; ++i) {
      const std::vector<int> &scope = scope_p(i);
      size_t j = 0;
      while (j < m && (taken[j] || scope_q(j) != scope)) ++j;
      if (j == m) throw no_partner(i);
      taken[j] = true;
      row_ind.push_back(static_cast<int>(i));
      col_ind.push_back(static_cast<int>(j));
    }
    return;
  }
  // Q's positions sorted by scope (stable, so equal scopes stay in position order).
  std::vector<size_t> order(m);
  // The sort is stable, so lower_bound followed by skipping taken positions yields the lowest
  // untaken position with that scope, the same partner the scan picks. Scopes compare as vectors,
  // lexicographically.
  std::iota(order.begin(), order.end(), 0);
  auto less = [&](size_t a, size_t b) { return scope_q(a) < scope_q(b); };
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<char> taken(m, 0);
  for (size_t i = 0; i < n; ++i) {
    const std::vector<int> &scope = scope_p(i);
    auto it = std::lower_bound(order.begin(), order.end(), &scope,
                               [&](size_t j, const std::vector<int> *s) { return scope_q(j) < *s; });
    while (it != order.end() && scope_q(*it) == scope && taken[*it]) ++it;
    if (it == order.end() || scope_q(*it) != scope) throw no_partner(i);
    taken[*it] = 1;
    row_ind.push_back(static_cast<int>(i));
    col_ind.push_back(static_cast<int>(*it));
  }
}

}  // namespace

std::vector<size_t> matched_pair_grid(const int *rows, const int *cols, const size_t *idx,
                                      size_t count, size_t n, size_t m) {
  // Example: n = m = 2 with one pair at row 0, column 1 and index 7 gives [NO_TAPE_IDX, 7,
  // NO_TAPE_IDX, NO_TAPE_IDX]. A repeated cell keeps the last index written.
  std::vector<size_t> grid(n * m, NO_TAPE_IDX);
  for (size_t t = 0; t < count; ++t)
    grid[static_cast<size_t>(rows[t]) * m + static_cast<size_t>(cols[t])] = idx[t];
  return grid;
}

void match_prod_children(const ProductNode *P, const ProductNode *Q, std::vector<int> &row_ind,
                         std::vector<int> &col_ind, nb::handle label) {
  match_scopes(
      P->num_children(), Q->num_children(),
      [P](size_t i) -> const std::vector<int> & { return *P->child_at(i)->scope; },
      [Q](size_t j) -> const std::vector<int> & { return *Q->child_at(j)->scope; }, row_ind,
      col_ind, label);
}

void match_prod_children_flat(const CompiledCircuit *g0, size_t i0, const CompiledCircuit *g1,
                              size_t i1, std::vector<int> &row_ind, std::vector<int> &col_ind,
                              nb::handle label) {
  auto scopes_of = [](const CompiledCircuit *g, size_t k) {
    // Node k's children are children_flat from child_off[k] up to child_off[k + 1], and a child's
    // scope is looked up by its flat index.
    const uint32_t *children = g->children_flat.data() + g->child_off[k];
    return [g, children](size_t i) -> const std::vector<int> & {
      return *g->scopes[children[i]];
    };
  };
  match_scopes(g0->child_off[i0 + 1] - g0->child_off[i0], g1->child_off[i1 + 1] - g1->child_off[i1],
               scopes_of(g0, i0), scopes_of(g1, i1), row_ind, col_ind, label);
}

}  // namespace tavro
