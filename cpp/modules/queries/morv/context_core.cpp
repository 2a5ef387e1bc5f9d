// Keys, caches and look-ups of the cross-term context.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <string>
#include <utility>

#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/natives.hpp"

namespace tavro::morv {

int MORVContext::traverse(visitproc visit, void *arg) const {
  for (const HeldMetric *metric : {&metric0, &metric1})
    if (int rc = metric->traverse(visit, arg)) return rc;
  for (nb::handle h : {mat_memo, mat_embed_memo, g0_obj, g1_obj, root0, root1}) Py_VISIT(h.ptr());
  for (const nb::object &h : held_nodes) Py_VISIT(h.ptr());
  return CoupleContext::traverse(visit, arg);
}

void MORVContext::clear_objects() {
  reset_morv();
  positions_pending = false;  // g0 and g1 go
  metric0.clear();
  metric1.clear();
  mat_memo.reset();
  mat_embed_memo.reset();
  g0_obj.reset();
  g1_obj.reset();
  g0 = g1 = nullptr;
  root0.reset();
  root1.reset();
}

uint64_t MORVContext::pair_key(const CircuitNode *P, const CircuitNode *Q, int sP, int) {
  // The side-0 node's id goes high whichever node comes first, so (P, Q) on
  // sides (0, 1) and (Q, P) on sides (1, 0) are one pair. Ids are below 2**32.
  const CircuitNode *side0 = sP == 0 ? P : Q;
  const CircuitNode *side1 = sP == 0 ? Q : P;
  return (side0->id << 32) | side1->id;
}

size_t MORVContext::morv_idx_of(const CircuitNode *P, const CircuitNode *Q, int sP,
                                int sQ) const {
  auto it = morv_tape_idx.find(pair_key(P, Q, sP, sQ));
  if (it != morv_tape_idx.end()) return it->second;
  if (flat.recorded) {
    // The flat recursion keys its pairs by flat index.
    const CircuitNode *side0 = sP == 0 ? P : Q, *side1 = sP == 0 ? Q : P;
    index_positions();
    auto i0 = pos0.find(side0->id), i1 = pos1.find(side1->id);
    if (i0 != pos0.end() && i1 != pos1.end())
      if (const uint32_t idx = flat.memo.find(i0->second, i1->second);
          idx != PagedPairIndex::kNone)
        return idx;
  }
  return no_tape_idx();
}

void MORVContext::index_positions() const {
  if (!positions_pending) return;
  for (const auto &[g, pos] : {std::pair{g0, &pos0}, std::pair{g1, &pos1}}) {
    pos->clear();
    pos->reserve(g->n_nodes);
    for (size_t k = 0; k < g->n_nodes; ++k) (*pos)[g->node_ids[k]] = k;
  }
  positions_pending = false;
}

size_t MORVContext::pos(const CircuitNode *node, int side) {
  index_positions();
  return (side == 0 ? pos0 : pos1)[node->id];
}

GroundMetric &MORVContext::metric_of(int side) const {
  if (side == 0)
    return metric0.require("MORVContext: metric0 (the ground metric of side 0) is not set");
  return metric1.require("MORVContext: metric1 (the ground metric of side 1) is not set");
}

const std::vector<double> *MORVContext::get_dist(int side, int scope_var, size_t n) {
  uint64_t key = (uint64_t(uint32_t(scope_var)) << 32) | uint64_t(n);
  auto &cache = side == 0 ? dist_cache0 : dist_cache1;
  auto found = cache.find(key);
  if (found != cache.end()) return &found->second;
  GroundMetric &metric = metric_of(side);
  auto slot = cache.emplace(key, std::vector<double>()).first;
  try {
    metric.fill_pairwise(scope_var, n, slot->second);
  } catch (...) {
    cache.erase(slot);  // no half-filled matrix stays behind
    throw;
  }
  return &slot->second;  // map elements stay in place when the map grows
}

const LeafInfo *MORVContext::get_leaf(const FiniteDiscreteInputNode *leaf, int side) {
  LeafKey key{leaf, side != 0};
  auto found = leaf_cache.find(key);
  if (found != leaf_cache.end()) return &found->second;
  LeafInfo info;
  info.n = leaf->support_size();
  info.scope = leaf->scope_var_c();
  info.pmf = leaf->table();
  info.dist = get_dist(side, info.scope, info.n);
  return &leaf_cache.emplace(key, std::move(info)).first->second;
}

double MORVContext::d_lookup(int side, const CircuitNode *node) const {
  const NodeMap &map = side == 0 ? d_1 : d_2;
  auto found = map.find(node);
  if (found == map.end())
    throw nb::key_error((std::string("expected distance missing on side ") +
                         (side == 0 ? "0" : "1") + " for node " + std::to_string(node->id))
                            .c_str());
  return found->second;
}

void MORVContext::give_back_flat_adjoints() {
  if (flat.recorded) std::swap(tape_adjoints, flat.adjoints);
}

void MORVContext::reset_morv() {
  give_back_flat_adjoints();  // cleared with the flat tape, keeping their memory
  reset_base();
  d_1.clear();
  d_2.clear();
  // Leaf descriptions point into the distance caches: both go together.
  leaf_cache.clear();
  dist_cache0.clear();
  dist_cache1.clear();
  ed_adj_2.clear();
  morv_memo.clear();
  morv_tape_idx.clear();
  flat.clear();
  d_2_order.clear();
  reserved_pairs = upfront_pairs = 0;
  held_nodes.clear();
}

void MORVContext::reserve_memo() {
  // The recursion values at most every pair of reached nodes (capped), but
  // sometimes far fewer: two chains of n nodes value about n pairs, not n * n.
  // Room for one pair per reached node is taken up front; the first pair
  // beyond it takes the whole room at once (widen_memo), since growing a
  // node-based map step by step rehashes all its nodes at every step.
  const size_t n0 = d_1.size(), n1 = d_2.size();
  size_t want = (n1 != 0 && n0 > kMaxReservedPairs / n1) ? kMaxReservedPairs : n0 * n1;
  if (want > kMaxReservedPairs) want = kMaxReservedPairs;
  reserved_pairs = want;
  upfront_pairs = std::min(want, n0 + n1);
  if (upfront_pairs == 0) return;
  morv_memo.reserve(upfront_pairs);
  if (recording) {
    morv_tape_idx.reserve(upfront_pairs);
    tape_adjoints.reserve(upfront_pairs);
  }
}

void MORVContext::widen_memo() {
  upfront_pairs = reserved_pairs;
  morv_memo.reserve(reserved_pairs);
  if (recording) {
    morv_tape_idx.reserve(reserved_pairs);
    tape_adjoints.reserve(reserved_pairs);
  }
}

}  // namespace tavro::morv
