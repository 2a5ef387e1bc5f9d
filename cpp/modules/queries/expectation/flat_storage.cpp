#include "flat_storage.hpp"

#include <utility>

namespace tavro::expectation {

namespace {

// A thread keeps containers of at most this many bytes: enough for value
// queries on circuits of 100,000 nodes, not for holding on to a huge tape.
constexpr size_t kKeptBytes = size_t(64) << 20;

// Freeing less than this with the interpreter lock held costs other threads
// less than handing the lock over would.
constexpr size_t kUnlockedFreeBytes = size_t(4) << 20;

template <class T>
size_t bytes_of(const std::vector<T> &v) {
  return v.capacity() * sizeof(T);
}

thread_local FlatStorage kept;
thread_local bool kept_lent = false;

}  // namespace

size_t FlatStorage::tape_bytes(const FlatTape &tape) {
  return bytes_of(tape.entries) + bytes_of(tape.child_idx) + bytes_of(tape.row_ind) +
         bytes_of(tape.col_ind);
}

size_t FlatStorage::bytes() const {
  return index.bytes() + values_index.bytes() + tape_bytes(tape) + bytes_of(vals) + bytes_of(adjoints) +
         bytes_of(cat0) + bytes_of(cat1) + bytes_of(sum0) + bytes_of(sum1) +
         shared_cells.capacity_bytes() + scope_ids.bytes();
}

void FlatStorage::clear() {
  index.reset(0);
  values_index.reset(0);
  tape.clear();
  for (std::vector<double> *v : {&vals, &adjoints, &cat0, &cat1, &sum0, &sum1}) v->clear();
  shared_cells.clear();
  scope_ids.clear();
}

LentStorage::LentStorage(FlatExpBase &ctx) : ctx_(ctx) {
  if (kept_lent) return;
  kept_lent = lent_ = true;
  ctx_.swap_storage(kept);
}

void LentStorage::give_back() {
  if (returned_) return;
  returned_ = true;
  FlatStorage used;
  ctx_.swap_storage(used);
  FlatTape dropped;
  if (lent_) {
    kept_lent = false;
    // Past the bound the tape goes first: the largest part, and only gradient
    // queries fill it.
    if (used.bytes() > kKeptBytes) std::swap(dropped, used.tape);
    if (used.bytes() <= kKeptBytes) {
      used.clear();
      std::swap(used, kept);  // `used` now holds the empty containers the context had
    }
  }
  if (used.bytes() + FlatStorage::tape_bytes(dropped) >= kUnlockedFreeBytes && PyGILState_Check()) {
    nb::gil_scoped_release unlocked;
    dropped = FlatTape{};
    used = FlatStorage{};
  }
}

}  // namespace tavro::expectation
