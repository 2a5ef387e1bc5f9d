/*
 * Keeps the flat context's state between calls: it empties the tape pools while keeping their
 * memory, reports the two held circuit objects to the garbage collector, exchanges every container
 * with a thread's kept storage while holding the busy claim, and refuses to record unless the pair
 * index is sized for side 0.
 */
#include "flat_tape.hpp"

#include <stdexcept>
#include <utility>

#include "flat_record.hpp"
#include "flat_storage.hpp"

namespace tavro::expectation {

void FlatTape::clear() {
  entries.clear();
  child_idx.clear();
  row_ind.clear();
  col_ind.clear();
}

void FlatExpBase::reset_base() {
  // The busy check comes before the base reset, since that reset must not run during a sweep of
  // this context.
  busy.ensure_idle();
  CoupleContext::reset_base();
}

int FlatExpBase::traverse(visitproc visit, void *arg) const {
  Py_VISIT(g0.ptr());
  Py_VISIT(g1.ptr());
  return CoupleContext::traverse(visit, arg);
}

void FlatExpBase::_reset_flat() {
  // This calls the base reset directly, so it skips this class's busy check.
  CoupleContext::reset_base();
  g0 = nb::none();
  g1 = nb::none();
  c0_ = c1_ = nullptr;
  flat_pair_to_tape.reset(0);
  flat_pair_values.reset(0);
  etape.clear();
  tape_vals.clear();
  cat0.clear();
  cat1.clear();
  sum0.clear();
  sum1.clear();
  shared_cells.clear();
}

void FlatExpBase::swap_storage(FlatStorage &storage) {
  // The claim is held for every swap below, so the context counts as busy for the whole exchange.
  BusyFlag::Claim claim(busy);
  std::swap(flat_pair_to_tape, storage.index);
  std::swap(flat_pair_values, storage.values_index);
  std::swap(etape, storage.tape);
  std::swap(tape_vals, storage.vals);
  std::swap(tape_adjoints, storage.adjoints);
  std::swap(cat0, storage.cat0);
  std::swap(cat1, storage.cat1);
  std::swap(sum0, storage.sum0);
  std::swap(sum1, storage.sum1);
  std::swap(shared_cells, storage.shared_cells);
  std::swap(scope_ids, storage.scope_ids);
}

size_t FlatExpBase::_record_pair(size_t i0, size_t i1) {
  // The index has one row per side-0 node only once a tape has been set up for the current
  // circuits.
  if (flat_pair_to_tape.rows() != c0_->n_nodes)
    throw std::runtime_error("this flat expectation context holds no tape to record into");
  return record_pairs(*this, i0, i1);
}

}  // namespace tavro::expectation
