#include "flat_record.hpp"

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "flat_sweeps.hpp"
#include "matching.hpp"
#include "pair_values.hpp"

namespace tavro::expectation {

namespace {

// Tape indices stay below this.
constexpr size_t kMaxPairs = UINT32_MAX;

// Value queries keep the cells of sum pairs with shared child lists up to this
// many, or two per pair valued when that is more; past it, they are looked up.
constexpr size_t kKeptCellsFloor = size_t(1) << 20;

// What the pair index and the cells hold for a recorded pair: its tape index
// when the tape is kept, otherwise its value itself, which spares value
// queries a second dependent read per child pair.
template <bool kTape>
using PairRef = std::conditional_t<kTape, TapeIdx, double>;

template <class Space, bool kTape>
class Recorder {
  using Ref = PairRef<kTape>;

 public:
  explicit Recorder(FlatExpBase &ctx)
      : ctx_(ctx),
        a_(ctx.circuit(0)),
        b_(ctx.circuit(1)),
        x0_(arrays(a_)),
        x1_(arrays(b_)),
        index_(index_of(ctx)),
        cells_(cells_of(ctx)),
        vals_(ctx.tape_vals) {}

  Ref run(size_t i0, size_t i1) {
    if (const Ref *known = index_.find(i0, i1)) return *known;
    Ref ref;
    bool done = begin(i0, i1, ref);
    while (!done) {
      if (advance(depth_ - 1)) continue;
      ref = complete(frames_[depth_ - 1]);
      --depth_;
      if (depth_ == 0) break;
      deliver(frames_[depth_ - 1], ref);
    }
    return ref;
  }

 private:
  // Filled field by field in place among the frames: a frame built aside and
  // copied in would be read back before its parts are stored.
  struct Frame {
    uint32_t i0, i1;
    int kind;
    uint32_t n, m;
    // The next cell (sum pair: row i, column j) or row (product pair: i) to
    // resolve, kept as two counters to spare a division per visit.
    uint32_t i, j;
    bool scratch;        // sum pair: its cells are in scratch_, not in cells_
    bool identity;       // product pair: row t is paired with column t
    size_t area;         // its child indices: in cells_, or in scratch_ when `scratch`
    size_t match_at;     // product pair: its rows' columns, in the tape or in scratch_cols_
    double product;      // product pair: product (log: sum) of the child values so far
  };

  static SweepArrays arrays(const CompiledCircuit &g) {
    return Space::kLog ? log_arrays(g) : linear_arrays(g);
  }
  static BasicBlockedPairIndex<Ref> &index_of(FlatExpBase &ctx) {
    if constexpr (kTape) return ctx.flat_pair_to_tape;
    else return ctx.flat_pair_values;
  }
  std::vector<Ref> &cells_of(FlatExpBase &ctx) {
    if constexpr (kTape) return ctx.etape.child_idx;
    else return own_cells_;
  }
  double value_of(Ref ref) const {
    if constexpr (kTape) return vals_[ref];
    else return ref;
  }

  Ref *area_of(const Frame &f) {
    return (f.scratch ? scratch_.data() : cells_.data()) + f.area;
  }

  // Starts a pair that is not recorded yet. Values it at once into `ref` and
  // returns true when it can (leaf pairs, sum pairs whose cells are known);
  // otherwise pushes its frame and returns false.
  bool begin(size_t i0, size_t i1, Ref &ref) {
    const int k0 = a_.kinds[i0], k1 = b_.kinds[i1];
    if (k0 == kInput && k1 == kInput) {
      if (a_.leaf_var[i0] != b_.leaf_var[i1])
        throw nb::value_error("expectation incompatible: leaf scope variables differ");
      if (a_.leaf_card[i0] != b_.leaf_card[i1])
        throw nb::value_error("expectation incompatible: leaf support sizes differ");
      const size_t n = static_cast<size_t>(a_.leaf_card[i0]);
      const double value =
          Space::leaf(x0_.leaf_tab + x0_.leaf_off[i0], x1_.leaf_tab + x1_.leaf_off[i1], n);
      ref = append(kLeafPair, i0, i1, n, 0, value, 0, 0);
      return true;
    }
    if (k0 == kSum && k1 == kSum) {
      const size_t n = a_.child_off[i0 + 1] - a_.child_off[i0];
      const size_t m = b_.child_off[i1 + 1] - b_.child_off[i1];
      const bool shared = ctx_.lists0.shared(i0) && ctx_.lists1.shared(i1);
      if (shared) {
        if (const size_t *at = ctx_.shared_cells.find(ctx_.lists0.list_of(i0), ctx_.lists1.list_of(i1))) {
          ref = append(kSumPair, i0, i1, n, m, sum_value(i0, i1, cells_.data() + *at, n, m), *at, 0);
          return true;
        }
      }
      const bool kept = kTape || (shared && cells_.size() + n * m <= kept_cells_limit());
      std::vector<Ref> &pool = kept ? cells_ : scratch_;
      const size_t area = pool.size();
      pool.resize(area + n * m);
      Frame &f = push(kSumPair, i0, i1, n, m, area);
      f.scratch = !kept;
      if (!resolve_known(f)) return false;
      ref = complete(f);
      --depth_;
      return true;
    }
    if (k0 == kProduct && k1 == kProduct) {
      const size_t n = a_.child_off[i0 + 1] - a_.child_off[i0];
      const size_t m = b_.child_off[i1 + 1] - b_.child_off[i1];
      const bool identity = match_children_flat(a_, i0, b_, i1, ctx_.scope_ids, rows_, cols_);
      // Rows are taken by position: the matcher returns row_ind = 0 .. n-1.
      size_t match_at = 0, area = 0;
      if (kTape) {
        FlatTape &tape = ctx_.etape;
        match_at = tape.col_ind.size();
        if (identity) {
          for (size_t t = 0; t < n; ++t) tape.col_ind.push_back(static_cast<int>(t));
          tape.row_ind.insert(tape.row_ind.end(), tape.col_ind.end() - n, tape.col_ind.end());
        } else {
          tape.col_ind.insert(tape.col_ind.end(), cols_.begin(), cols_.end());
          tape.row_ind.insert(tape.row_ind.end(), rows_.begin(), rows_.end());
        }
        area = cells_.size();
        cells_.resize(area + n);
      }
      // The rows whose child pairs are recorded, resolved in locals: most product
      // pairs complete here, without a frame written and read back.
      const uint32_t *A = a_.children_flat.data() + a_.child_off[i0];
      const uint32_t *B = b_.children_flat.data() + b_.child_off[i1];
      double product = Space::kEmptyProduct;
      size_t pos = 0;
      for (; pos < n; ++pos) {
        const Ref *known = index_.find(A[pos], B[identity ? pos : static_cast<size_t>(cols_[pos])]);
        if (!known) break;
        product = Space::times(product, value_of(*known));
        if (kTape) cells_[area + pos] = *known;
      }
      if (pos == n) {
        ref = append(kProdPair, i0, i1, n, m, product, area, match_at);
        return true;
      }
      if (!kTape && !identity) {
        match_at = scratch_cols_.size();
        scratch_cols_.insert(scratch_cols_.end(), cols_.begin(), cols_.end());
      }
      Frame &f = push(kProdPair, i0, i1, n, m, area);
      f.i = static_cast<uint32_t>(pos);
      f.identity = identity;
      f.match_at = match_at;
      f.product = product;
      return false;
    }
    std::string msg = "expectation incompatible: cannot couple node kinds " + std::to_string(k0) +
                      " with " + std::to_string(k1);
    throw nb::value_error(msg.c_str());
  }

  Frame &push(int kind, size_t i0, size_t i1, size_t n, size_t m, size_t area) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame &f = frames_[depth_++];
    f.i0 = static_cast<uint32_t>(i0);
    f.i1 = static_cast<uint32_t>(i1);
    f.kind = kind;
    f.n = static_cast<uint32_t>(n);
    f.m = static_cast<uint32_t>(m);
    f.i = f.j = 0;
    f.scratch = f.identity = false;
    f.area = area;
    f.match_at = 0;
    f.product = Space::kEmptyProduct;
    return f;
  }

  // Resolves the frame's cells (sum pair) or rows (product pair) in order from
  // its counters while their child pairs are recorded; true when all are.
  bool resolve_known(Frame &f) {
    const uint32_t *A = a_.children_flat.data() + a_.child_off[f.i0];
    const uint32_t *B = b_.children_flat.data() + b_.child_off[f.i1];
    if (f.kind == kSumPair) {
      const size_t n = f.n, m = f.m;
      Ref *area = area_of(f);
      size_t i = f.i, j = f.j;
      for (; i < n; ++i, j = 0)
        for (; j < m; ++j) {
          const Ref *known = index_.find(A[i], B[j]);
          if (!known) {
            f.i = static_cast<uint32_t>(i);
            f.j = static_cast<uint32_t>(j);
            return false;
          }
          area[i * m + j] = *known;
        }
      f.i = static_cast<uint32_t>(n);
      f.j = 0;
      return true;
    }
    for (; f.i < f.n; ++f.i) {
      const Ref *known = index_.find(A[f.i], B[column(f, f.i)]);
      if (!known) return false;
      f.product = Space::times(f.product, value_of(*known));
      if (kTape) cells_[f.area + f.i] = *known;
    }
    return true;
  }

  // The child of node i1 paired with child t of node i0 in a product pair.
  size_t column(const Frame &f, size_t t) const {
    if (f.identity) return t;
    return static_cast<size_t>((kTape ? ctx_.etape.col_ind : scratch_cols_)[f.match_at + t]);
  }

  // Resolves the top frame's cells or rows, starting the child pairs that are
  // not recorded yet; true when a child frame was pushed.
  bool advance(size_t top) {
    while (!resolve_known(frames_[top])) {
      const Frame &f = frames_[top];
      const uint32_t *A = a_.children_flat.data() + a_.child_off[f.i0];
      const uint32_t *B = b_.children_flat.data() + b_.child_off[f.i1];
      Ref ref;
      if (!begin(A[f.i], B[f.kind == kSumPair ? f.j : column(f, f.i)], ref)) return true;
      deliver(frames_[top], ref);  // begin() may have moved the frames and the pools
    }
    return false;
  }

  // A child pair of the frame's current cell or row is done.
  void deliver(Frame &f, Ref ref) {
    if (f.kind == kSumPair) {
      area_of(f)[size_t(f.i) * f.m + f.j] = ref;
      if (++f.j == f.m) {
        f.j = 0;
        ++f.i;
      }
    } else {
      f.product = Space::times(f.product, value_of(ref));
      if (kTape) cells_[f.area + f.i] = ref;
      ++f.i;
    }
  }

  double sum_value(size_t i0, size_t i1, const Ref *cell, size_t n, size_t m) {
    return Space::sum(x0_.weights + x0_.child_off[i0], x1_.weights + x1_.child_off[i1],
                      [&](size_t c) { return value_of(cell[c]); }, n, m, terms_);
  }

  // Values and appends the pair of a frame whose child pairs are all done.
  Ref complete(const Frame &f) {
    Ref ref;
    if (f.kind == kProdPair) {
      if (!kTape && !f.identity) scratch_cols_.resize(f.match_at);
      ref = append(kProdPair, f.i0, f.i1, f.n, f.m, f.product, f.area, f.match_at);
    } else {
      const double value = sum_value(f.i0, f.i1, area_of(f), f.n, f.m);
      if (f.scratch) {
        scratch_.resize(f.area);
      } else if (ctx_.lists0.shared(f.i0) && ctx_.lists1.shared(f.i1)) {
        ctx_.shared_cells.put(ctx_.lists0.list_of(f.i0), ctx_.lists1.list_of(f.i1), f.area);
      }
      ref = append(kSumPair, f.i0, f.i1, f.n, f.m, value, f.area, 0);
    }
    return ref;
  }

  Ref append(int kind, size_t i0, size_t i1, size_t n, size_t m, double value,
             size_t child_at, size_t match_at) {
    ctx_.interrupts((kind == kSumPair ? n * m : n) + 1);
    ++pairs_;
    if constexpr (!kTape) {
      index_.insert(i0, i1, value);
      return value;
    } else {
      const size_t idx = vals_.size();
      if (idx >= kMaxPairs) throw std::bad_alloc();  // tape indices must fit TapeIdx
      vals_.push_back(value);
      ExpEntry e;
      e.kind = kind;
      e.pP = i0;
      e.pQ = i1;
      e.n = n;
      e.m = m;
      if (Space::kLog && kind != kProdPair) e.ell = value;
      e.child_at = child_at;
      e.match_at = match_at;
      ctx_.etape.entries.push_back(e);
      ctx_.tape_adjoints.push_back(0.0);
      index_.insert(i0, i1, static_cast<TapeIdx>(idx));
      return static_cast<TapeIdx>(idx);
    }
  }

  size_t kept_cells_limit() const {
    return pairs_ * 2 > kKeptCellsFloor ? pairs_ * 2 : kKeptCellsFloor;
  }

  FlatExpBase &ctx_;
  const CompiledCircuit &a_, &b_;
  const SweepArrays x0_, x1_;
  BasicBlockedPairIndex<Ref> &index_;
  std::vector<Ref> own_cells_;  // value queries: the cells kept for shared child lists
  std::vector<Ref> &cells_;     // the kept cells: the tape's, or own_cells_
  std::vector<double> &vals_;
  size_t pairs_ = 0;            // pairs recorded
  // The frames under way, frames_[0 .. depth_): the vector never shrinks, so
  // only a push deeper than any before allocates.
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  std::vector<Ref> scratch_;         // cells of sum pairs under way that are not kept
  std::vector<int> scratch_cols_;    // matchings of product pairs under way (value queries)
  std::vector<int> rows_, cols_;     // the matcher's output
  std::vector<double> terms_;        // scratch of the log-space sum
};

}  // namespace

size_t record_pairs(FlatExpBase &ctx, size_t i0, size_t i1) {
  if (ctx.log_space == 0) return Recorder<LinearSpace, true>(ctx).run(i0, i1);
  return Recorder<LogSpace, true>(ctx).run(i0, i1);
}

double value_pairs(FlatExpBase &ctx, size_t i0, size_t i1) {
  if (ctx.log_space == 0) return Recorder<LinearSpace, false>(ctx).run(i0, i1);
  return Recorder<LogSpace, false>(ctx).run(i0, i1);
}

}  // namespace tavro::expectation
