// The containers of a flat context, whose memory a thread keeps between calls.
//
// A public query on compiled circuits fills a pair index and the values of the
// pairs, and for gradients the tape, its adjoints and the gradient pools:
// megabytes that a fresh context would allocate, fault in page by page and free
// again on every call, work that threads querying side by side wait on each
// other for in the kernel. Instead each thread lends its kept containers to the
// context of its call and takes them back emptied, keeping only their capacity,
// never a result, and only as much as stays within a bound. A call made while
// they are lent out (on the same thread, by a signal handler, say) gets
// containers of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "flat_tape.hpp"

namespace tavro::expectation {

struct FlatStorage {
  BlockedPairIndex index;
  BasicBlockedPairIndex<double> values_index;
  FlatTape tape;
  std::vector<double> vals, adjoints, cat0, cat1, sum0, sum1;
  PairMap<size_t> shared_cells;
  ScopeIds scope_ids;

  size_t bytes() const;
  static size_t tape_bytes(const FlatTape &tape);
  // Empties every container, keeping its memory.
  void clear();
};

// Lends the calling thread's kept containers to one context for one call.
class LentStorage {
 public:
  explicit LentStorage(FlatExpBase &ctx);
  ~LentStorage() { give_back(); }
  LentStorage(const LentStorage &) = delete;
  LentStorage &operator=(const LentStorage &) = delete;

  // Takes the containers back from the context, which is done with its call:
  // the thread keeps them emptied when they are within the bound; the rest is
  // freed, without the interpreter lock when it is large.
  void give_back();

 private:
  FlatExpBase &ctx_;
  bool lent_ = false;
  bool returned_ = false;
};

}  // namespace tavro::expectation
