// The flat tape of the cross-term on compiled circuits: what the reverse rules
// need of each pair the flat recursion valued, and nothing they can find
// elsewhere.
//
// The pair numbered t (in valuing order, children before parents; t is its
// tape index) is one FlatPair: the flat positions of its two nodes in the
// order its handler took them, and the side of the first. Its kind follows
// from the kinds of the two nodes. Most pairs of two large circuits are leaf
// pairs, and that is all a leaf pair keeps: its northwest-corner plan depends
// on the two tables only and is made again for the pairs the reverse sweep
// reaches. The other kinds keep the choice they made, in number order: the
// transport plan and duals of a sum pair, the assignment of a product pair,
// the best child (and the winning option) of a product-other or sum-product
// pair. Everything else a rule reads is looked up: child pairs in the pair
// memo, their values in the pair values, and children, weights and expected
// distances in the recursion's description of each circuit (flat_valuation.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace tavro::morv {

// The kind of a pair, by the kinds of its nodes P (first) and Q.
enum PairKind : int {
  kLeafPair = 0,       // two leaves
  kSumPair = 1,        // two sum nodes
  kProdPair = 2,       // two product nodes, P with at least as many children
  kSumOtherPair = 3,   // a sum node P with a leaf Q
  kProdOtherPair = 4,  // a product node P with a leaf Q
  kSumProdPair = 5,    // a sum node P with a product node Q
};

// A pool of plain values that grows by realloc: a large pool lives in its own
// mapping, which the C library can grow in place or remap without copying.
template <class T>
class PodPool {
 public:
  PodPool() = default;
  PodPool(const PodPool &) = delete;
  PodPool &operator=(const PodPool &) = delete;
  PodPool(PodPool &&other) noexcept { swap(other); }
  PodPool &operator=(PodPool &&other) noexcept {
    swap(other);
    return *this;
  }
  void swap(PodPool &other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  ~PodPool() { std::free(data_); }

  size_t size() const { return size_; }
  size_t bytes() const { return capacity_ * sizeof(T); }
  const T *data() const { return data_; }
  // Empties the pool, keeping its memory.
  void empty() { size_ = 0; }
  void clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  // Appends `count` values from `first`, each converted to T.
  template <class U>
  void append(const U *first, size_t count) {
    if (count > capacity_ - size_) grow(count);
    for (size_t k = 0; k < count; ++k) data_[size_ + k] = static_cast<T>(first[k]);
    size_ += count;
  }

 private:
  void grow(size_t count) {
    size_t want = capacity_ < 1024 ? 1024 : capacity_ * 2;
    if (want < size_ + count) want = size_ + count;
    if (want > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    T *grown = static_cast<T *>(std::realloc(data_, want * sizeof(T)));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = want;
  }

  T *data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// A tape index as the tape stores it: 32 bits, kNoRecord for a child pair
// without a record (NO_TAPE_IDX).
inline constexpr uint32_t kNoRecord = UINT32_MAX;

// One valued pair: node P at flat position `posP` on side `side_P`, node Q at
// `posQ` on the other side, P being the node its handler took first.
struct FlatPair {
  uint32_t p;  // posP, with kSideBit set when P lies on side 1
  uint32_t q;  // posQ

  static constexpr uint32_t kSideBit = uint32_t(1) << 31;
  size_t posP() const { return p & ~kSideBit; }
  size_t posQ() const { return q; }
  int side_P() const { return (p & kSideBit) ? 1 : 0; }
  int side_Q() const { return 1 - side_P(); }
};

// The choice of the pair numbered `number`: the pairs of every kind but
// kLeafPair and kSumOtherPair have one. What `arg` holds depends on the kind:
//   kSumPair:       the offset of its plan and duals in plans();
//   kProdPair:      the offset of its assignment in matches();
//   kProdOtherPair, kSumProdPair: the best child of the product node.
struct PairChoice {
  uint32_t number;
  uint32_t arg;
  uint32_t winner;  // kSumProdPair: 1 when the product option won, else 0
};

class MORVTape {
 public:
  // Flat positions stay below this bound (the top bit of FlatPair::p is the side).
  static constexpr size_t kMaxPosition = FlatPair::kSideBit;

  size_t size() const { return pairs_.size(); }
  const FlatPair &operator[](size_t t) const { return pairs_.data()[t]; }

  // Appends the next pair; tape indices stay below kNoRecord.
  void append(size_t posP, int side_P, size_t posQ) {
    if (pairs_.size() >= kNoRecord) throw std::bad_alloc();
    const FlatPair pair{uint32_t(posP) | (side_P ? FlatPair::kSideBit : 0), uint32_t(posQ)};
    pairs_.append(&pair, 1);
  }
  // The choice of the pair just appended: a sum pair's plan (n * m, row-major)
  // and duals (n, then m) ...
  void choose_plan(const double *plan, const double *u, const double *v, size_t n, size_t m) {
    choose(offset(plans_, n * m + n + m));
    plans_.append(plan, n * m);
    plans_.append(u, n);
    plans_.append(v, m);
  }
  // ... a product pair's assignment: its length, the rows, the columns ...
  void choose_matching(const std::vector<int> &rows, const std::vector<int> &cols) {
    choose(offset(matches_, 1 + rows.size() + cols.size()));
    const int count = static_cast<int>(rows.size());
    matches_.append(&count, 1);
    matches_.append(rows.data(), rows.size());
    matches_.append(cols.data(), cols.size());
  }
  // ... or a best child, and the winning option of a sum-product pair.
  void choose_best(size_t best, int winner = 0) { choose(uint32_t(best), uint32_t(winner)); }

  // The choice of pair t, which has one.
  const PairChoice &choice_of(size_t t) const {
    const PairChoice *first = choices_.data();
    return *std::lower_bound(first, first + choices_.size(), t,
                             [](const PairChoice &c, size_t u) { return c.number < u; });
  }
  // Going from the last pair to the first, the choices are met in reverse
  // order: `cursor` (start: choice_count()) finds pair t's in constant time.
  const PairChoice &choice_before(size_t t, size_t &cursor) const {
    while (choices_.data()[cursor - 1].number > t) --cursor;
    return choices_.data()[cursor - 1];
  }
  size_t choice_count() const { return choices_.size(); }
  const double *plans(uint32_t at) const { return plans_.data() + at; }
  const int *matches(uint32_t at) const { return matches_.data() + at; }

  size_t bytes() const {
    return pairs_.bytes() + choices_.bytes() + plans_.bytes() + matches_.bytes();
  }
  // Empties the tape, keeping its memory.
  void empty() {
    pairs_.empty();
    choices_.empty();
    plans_.empty();
    matches_.empty();
  }
  void clear() {
    pairs_.clear();
    choices_.clear();
    plans_.clear();
    matches_.clear();
  }

 private:
  template <class T>
  static uint32_t offset(const PodPool<T> &pool, size_t count) {
    if (count > UINT32_MAX - pool.size()) throw std::bad_alloc();  // offsets are 32-bit
    return static_cast<uint32_t>(pool.size());
  }
  void choose(uint32_t arg, uint32_t winner = 0) {
    const PairChoice choice{uint32_t(pairs_.size() - 1), arg, winner};
    choices_.append(&choice, 1);
  }

  PodPool<FlatPair> pairs_;
  PodPool<PairChoice> choices_;
  PodPool<double> plans_;
  PodPool<int> matches_;
};

}  // namespace tavro::morv
