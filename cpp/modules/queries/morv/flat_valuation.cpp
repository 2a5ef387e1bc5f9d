#include "modules/queries/morv/flat_valuation.hpp"

#include <algorithm>
#include <utility>

namespace tavro::morv {

namespace {

// A thread keeps containers of at most this many bytes, together with the pair
// memo's pages: enough for the pairs of two circuits of a thousand nodes or
// two, not for holding on to a huge tape.
constexpr size_t kKeptBytes = size_t(64) << 20;

struct Kept {
  std::vector<double> vals, adjoints;
  MORVTape tape;
  bool held = false;  // by the thread, not lent to a valuation in use
};

Kept &kept() {
  thread_local Kept containers;
  return containers;
}

}  // namespace

void reserve_kept_containers() {
  kept();
  PairNumbers::reserve_kept();
}

void FlatValuation::take_kept() {
  clear();
  Kept &keep = kept();
  if (!keep.held) return;
  std::swap(vals, keep.vals);
  std::swap(adjoints, keep.adjoints);
  std::swap(tape, keep.tape);
  keep.held = false;
}

void FlatValuation::clear() {
  for (FlatSide &s : side) s = FlatSide{};
  memo.clear();
  recorded = false;
  vals.clear();
  adjoints.clear();
  tape.empty();
  const size_t bytes = (vals.capacity() + adjoints.capacity()) * sizeof(double) + tape.bytes();
  Kept &keep = kept();
  if (!keep.held && bytes > 0 && bytes <= kKeptBytes - std::min(kKeptBytes, PairNumbers::kept_bytes())) {
    std::swap(vals, keep.vals);
    std::swap(adjoints, keep.adjoints);
    std::swap(tape, keep.tape);
    keep.held = true;
  }
  // What is not kept is freed.
  vals = std::vector<double>();
  adjoints = std::vector<double>();
  tape.clear();
}

}  // namespace tavro::morv
