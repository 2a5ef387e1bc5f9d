// The flat tape of the cross-term: one record per valued pair, written by the
// pair handlers instead of a tape entry object while the context records for
// the compiled-circuit path. `posP`/`posQ` and the child positions are flat
// indices in the compiled circuit of the node's side.
//
// A record is a plain fixed-size structure held by value; its arrays live in
// three pools of the tape (ints, doubles, indices) and the record names them
// by Span. Appending a record therefore allocates nothing per record beyond
// pool growth, and dropping the tape frees four blocks, not millions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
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

// `size` elements of the tape's pool of T, from index `at`.
template <class T>
struct Span {
  uint32_t at = 0;
  uint32_t size = 0;
};

struct MORVEntry {
  int kind = 0;
  int side_P = 0, side_Q = 0;
  size_t posP = 0, posQ = 0;
  size_t n = 0;  // 0: support size of P; 1, 2: children of P; 3, 4, 5: children of the sum/product P
  size_t m = 0;  // 0: support size of Q; 1, 2: children of Q; 5: children of the product Q
  Span<int> rows, cols, modes;    // 0: northwest-corner plan steps
  Span<double> vals;              // 0: step masses
  Span<double> w, pi, rho;        // 1: plan (n*m) and duals
  Span<double> V, theta;          // 3, 5: child pair values and weights of P
  Span<size_t> child_idx;         // 1, 2: n*m row-major; 3, 4, 5: by child of P
  Span<double> d_p, d_q;          // 2: children's expected distances (d_p also 4)
  Span<size_t> pchild_pos;        // 2, 4: flat indices of P's children
  Span<size_t> qchild_pos;        // 2: flat indices of Q's children
  Span<int> row_ind, col_ind;     // 2: the assignment
  double po_d_q = 0.0;            // 4: expected distance of Q; 5: of the sum node P
  size_t best_idx = 0;            // 4, 5: the product child coupled with the other node
  int max_winner = 0;             // 5: 1 when the product option won
  Span<double> po_d_p;            // 5: expected distances of the product's children
  Span<size_t> po_child_idx;      // 5: tape index of (product child j, sum node)
  Span<size_t> po_pchild_pos;     // 5: flat indices of the product's children
};

class MORVTape {
 public:
  size_t size() const { return entries_.size(); }
  MORVEntry &operator[](size_t t) { return entries_[t]; }
  const MORVEntry &operator[](size_t t) const { return entries_[t]; }
  const MORVEntry *data() const { return entries_.data(); }
  const MORVEntry *begin() const { return entries_.data(); }
  const MORVEntry *end() const { return entries_.data() + entries_.size(); }

  // A blank record at the end.
  void append() { entries_.emplace_back(); }
  void pop_back() { entries_.pop_back(); }
  void clear() {
    entries_.clear();
    ints_.clear();
    doubles_.clear();
    indices_.clear();
  }

  // Copies `values` into the pool of their type and points `span` at them.
  // Records only ever refer to pool positions, so pool growth moves nothing
  // they hold.
  template <class T>
  void put(Span<T> &span, const std::vector<T> &values) {
    put(span, values.data(), values.size());
  }
  // The same for `count` values from `first`, each converted to T.
  template <class T, class U>
  void put(Span<T> &span, const U *first, size_t count) {
    std::vector<T> &pool = pool_of(span);
    if (count > kMaxPool - pool.size()) throw std::bad_alloc();  // offsets are 32-bit
    span.at = static_cast<uint32_t>(pool.size());
    span.size = static_cast<uint32_t>(count);
    pool.insert(pool.end(), first, first + count);
  }

  // The elements a span designates (valid until the pool next grows).
  const int *at(Span<int> s) const { return ints_.data() + s.at; }
  const double *at(Span<double> s) const { return doubles_.data() + s.at; }
  const size_t *at(Span<size_t> s) const { return indices_.data() + s.at; }
  template <class T>
  std::vector<T> copy(Span<T> s) const {
    return std::vector<T>(at(s), at(s) + s.size);
  }

 private:
  static constexpr size_t kMaxPool = UINT32_MAX;
  std::vector<int> &pool_of(Span<int>) { return ints_; }
  std::vector<double> &pool_of(Span<double>) { return doubles_; }
  std::vector<size_t> &pool_of(Span<size_t>) { return indices_; }

  std::vector<MORVEntry> entries_;
  std::vector<int> ints_;
  std::vector<double> doubles_;
  std::vector<size_t> indices_;
};

}  // namespace tavro::morv
