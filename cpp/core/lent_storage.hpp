// The containers of a flat context, whose memory a thread keeps between calls.
//
// A public query on compiled circuits fills a pair index and the values of the
// pairs, and for gradients the tape, its adjoints and the gradient pools:
// megabytes that a fresh context would allocate, fault in page by page and free
// again on every call, work that threads querying side by side wait on each
// other for in the kernel. Instead each thread lends its kept containers to the
// context of its call and takes them back emptied, keeping only their capacity,
// never a result, and only as much as stays within a bound. A call made while
// they are lent out (on the same thread, by a signal handler or a callback,
// say) gets containers of its own.
//
// A query module names its containers in a Storage type with
//   size_t bytes() const;              the memory held
//   void clear();                      empties every container, keeping its memory
//   void shed_bulk(Storage &dropped);  hands its largest part, which only
//                                      gradient queries fill, to `dropped`
//                                      (or only as much of it as brings the
//                                      rest within the bound)
// and its context exchanges them with `void swap_storage(Storage &)`, for a
// context that is not in a call. Each Storage type is kept once per thread.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace tavro {

// A thread keeps containers of at most this many bytes per Storage type: enough
// for value queries on circuits of 100,000 nodes, not for holding on to a huge
// tape.
inline constexpr size_t kKeptStorageBytes = size_t(64) << 20;

// The memory a vector holds (its capacity, not its size), for Storage::bytes.
template <class T>
size_t capacity_bytes(const std::vector<T> &v) {
  return v.capacity() * sizeof(T);
}

// Freeing less than this with the interpreter lock held costs other threads
// less than handing the lock over would.
inline constexpr size_t kUnlockedFreeBytes = size_t(4) << 20;

// Lends the calling thread's kept containers to one context for one call.
template <class Context, class Storage>
class LentStorage {
 public:
  explicit LentStorage(Context &ctx) : ctx_(ctx) {
    if (kept_lent_) return;
    kept_lent_ = lent_ = true;
    ctx_.swap_storage(kept_);
  }
  ~LentStorage() { give_back(); }
  LentStorage(const LentStorage &) = delete;
  LentStorage &operator=(const LentStorage &) = delete;

  // Runs `call` with the thread's kept containers lent to `ctx`, and takes
  // them back before its result goes to the caller.
  template <class Call>
  static auto call_with(Context &ctx, Call &&call) {
    LentStorage storage(ctx);
    auto result = call();
    storage.give_back();
    return result;
  }

  // Takes the containers back from the context, which is done with its call:
  // the thread keeps them emptied when they are within the bound; the rest is
  // freed, without the interpreter lock when it is large.
  void give_back() {
    if (returned_) return;
    returned_ = true;
    Storage used;
    ctx_.swap_storage(used);
    Storage dropped;
    if (lent_) {
      kept_lent_ = false;
      // Past the bound the bulk goes first: only gradient queries fill it.
      if (used.bytes() > kKeptStorageBytes) used.shed_bulk(dropped);
      if (used.bytes() <= kKeptStorageBytes) {
        used.clear();
        std::swap(used, kept_);  // `used` now holds the empty containers the context had
      }
    }
    if (used.bytes() + dropped.bytes() >= kUnlockedFreeBytes && PyGILState_Check()) {
      nanobind::gil_scoped_release unlocked;
      dropped = Storage{};
      used = Storage{};
    }
  }

 private:
  static inline thread_local Storage kept_;
  static inline thread_local bool kept_lent_ = false;

  Context &ctx_;
  bool lent_ = false;
  bool returned_ = false;
};

}  // namespace tavro
