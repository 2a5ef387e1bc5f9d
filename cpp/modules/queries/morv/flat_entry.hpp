// The flat tape of the cross-term: one record per valued pair, written by the
// pair handlers instead of a tape entry object while the context records for
// the compiled-circuit path. `posP`/`posQ` and the child positions are flat
// indices in the compiled circuit of the node's side.
//
// A record is a plain fixed-size structure held by value; its arrays live in
// three pools of the tape (ints, doubles, indices) and the record names them
// by Span. Appending a record therefore allocates nothing per record beyond
// the growth of the blocks and pools, and dropping the tape frees a few large
// blocks, not millions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tavro::morv {

enum PairKind : int {
  kLeafPair = 0,
  kSumPair = 1,
  kProdPair = 2,
  kSumOtherPair = 3,
  kProdOtherPair = 4,
  kSumProdPair = 5,
};

// `size` elements of the tape's pool of T, from index `at`. A blank record
// holds empty spans (value-initialised: both 0).
template <class T>
struct Span {
  uint32_t at;
  uint32_t size;
};

// A record names only the arrays of its own pair kind. Arrays that no kind
// uses together share a slot (the unions), which keeps a record at 96 bytes:
// a gradient call over two circuits of a few thousand nodes records millions.
struct MORVEntry {
  int8_t kind;
  int8_t side_P, side_Q;
  int8_t max_winner;  // 5: 1 when the product option won
  uint32_t posP, posQ;
  uint32_t n;         // 0: support size of P; 1, 2: children of P; 3, 4, 5: of the sum/product P
  uint32_t m;         // 0: support size of Q; 1, 2: children of Q; 5: of the product Q
  uint32_t best_idx;  // 4, 5: the product child coupled with the other node
  double po_d_q;      // 4: expected distance of Q; 5: of the sum node P
  Span<uint32_t> child_idx;   // 1, 2: n*m row-major; 3, 4, 5: by child of P
  Span<double> d_p;           // 2, 4: expected distances of P's children
  Span<uint32_t> pchild_pos;  // 2, 4: flat indices of P's children
  union {
    Span<int> rows;    // 0: northwest-corner plan steps
    Span<double> w;    // 1: plan (n*m)
    Span<double> d_q;  // 2: expected distances of Q's children
    Span<double> V;    // 3, 5: child pair values
  };
  union {
    Span<int> cols;             // 0
    Span<double> pi;            // 1: duals of P's children
    Span<uint32_t> qchild_pos;  // 2: flat indices of Q's children
    Span<double> theta;         // 3, 5: weights of P
  };
  union {
    Span<int> modes;      // 0
    Span<double> rho;     // 1: duals of Q's children
    Span<int> row_ind;    // 2: the assignment
    Span<double> po_d_p;  // 5: expected distances of the product's children
  };
  union {
    Span<double> vals;            // 0: step masses
    Span<int> col_ind;            // 2
    Span<uint32_t> po_child_idx;  // 5: tape index of (product child j, sum node)
  };
  Span<uint32_t> po_pchild_pos;  // 5: flat indices of the product's children
};
static_assert(sizeof(MORVEntry) <= 96, "a flat record stays small");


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
  const T *data() const { return data_; }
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

class MORVTape {
 public:
  size_t size() const { return size_; }
  MORVEntry &operator[](size_t t) { return blocks_[t >> kBlockBits][t & kBlockMask]; }
  const MORVEntry &operator[](size_t t) const { return blocks_[t >> kBlockBits][t & kBlockMask]; }

  // A blank record at the end. Records live in fixed blocks, so the tape
  // grows without moving (or copying) the records it holds. Tape indices
  // stay below kNoRecord.
  void append() {
    if (size_ >= kNoRecord) throw std::bad_alloc();
    if (size_ == blocks_.size() << kBlockBits)
      blocks_.push_back(std::make_unique<MORVEntry[]>(size_t(1) << kBlockBits));
    (*this)[size_] = MORVEntry{};
    ++size_;
  }
  void pop_back() { --size_; }
  void clear() {
    blocks_.clear();
    size_ = 0;
    ints_.clear();
    doubles_.clear();
    indices_.clear();
  }

  // Copies `values` into the pool of their type and points `span` at them.
  // Records only ever refer to pool positions, so pool growth moves nothing
  // they hold. Tape indices and flat positions are stored as 32 bits
  // (NO_TAPE_IDX becomes kNoRecord).
  template <class T, class U>
  void put(Span<T> &span, const std::vector<U> &values) {
    put(span, values.data(), values.size());
  }
  // The same for `count` values from `first`.
  template <class T, class U>
  void put(Span<T> &span, const U *first, size_t count) {
    PodPool<T> &pool = pool_of(span);
    if (count > kMaxPool - pool.size()) throw std::bad_alloc();  // offsets are 32-bit
    span.at = static_cast<uint32_t>(pool.size());
    span.size = static_cast<uint32_t>(count);
    pool.append(first, count);
  }

  // The elements a span designates (valid until the pool next grows).
  const int *at(Span<int> s) const { return ints_.data() + s.at; }
  const double *at(Span<double> s) const { return doubles_.data() + s.at; }
  const uint32_t *at(Span<uint32_t> s) const { return indices_.data() + s.at; }

 private:
  static constexpr size_t kMaxPool = UINT32_MAX;
  PodPool<int> &pool_of(Span<int>) { return ints_; }
  PodPool<double> &pool_of(Span<double>) { return doubles_; }
  PodPool<uint32_t> &pool_of(Span<uint32_t>) { return indices_; }

  static constexpr unsigned kBlockBits = 14;
  static constexpr size_t kBlockMask = (size_t(1) << kBlockBits) - 1;
  std::vector<std::unique_ptr<MORVEntry[]>> blocks_;
  size_t size_ = 0;
  PodPool<int> ints_;
  PodPool<double> doubles_;
  PodPool<uint32_t> indices_;
};

}  // namespace tavro::morv
