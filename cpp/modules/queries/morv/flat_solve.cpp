// The cross-term on compiled circuits. The pair recursion runs over the arrays
// of the two compiled circuits (flat_recursion.cpp) and records the flat tape;
// the reverse pass then runs over plain arrays without the interpreter lock,
// into gradient pools aligned with circuit2's arrays, which become the
// gradient dictionaries.
#include <nanobind/nanobind.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/dist_pool.hpp"
#include "core/grad.hpp"
#include "core/grad_pool.hpp"
#include "core/operands.hpp"
#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/flat_recursion.hpp"
#include "modules/queries/morv/flat_sweeps.hpp"
#include "modules/queries/morv/natives.hpp"

namespace tavro::morv {

namespace {

// The compiled circuit `g`, refused before anything is indexed when it has no
// root (compiled_operand), and checked to have `root` as its root: the flat positions recorded
// for the nodes the recursion reaches from `root` index g's arrays.
const CompiledCircuit &compiled_with_root(nb::handle g, const CircuitNode *root,
                                          const char *which) {
  const CompiledCircuit &cc = compiled_operand(g);
  if (cc.node_ptrs[cc.root_index] != root)
    throw nb::value_error((std::string(which) + " is not the root node of its CompiledCircuit")
                              .c_str());
  return cc;
}

// Values the root pair into `valued`, which takes the containers of the
// context's valuation: the recursion fills them outside the context, and they
// go back to it emptied when the recursion fails.
double value_roots(MORVContext &ctx, FlatValuation &valued, bool record, TapeScratch *scratch,
                   const std::function<void()> &then = {}) {
  valued = std::move(ctx.flat);
  try {
    return flat_couple_roots(ctx, valued, record, scratch, then);
  } catch (...) {
    valued.clear();
    ctx.flat = std::move(valued);
    throw;
  }
}

}  // namespace

nb::object MORVContext::solve_flat(CircuitNode *c1, CircuitNode *c2, nb::handle g0h,
                                   nb::handle g1h) {
  // Python code the solve runs (a metric's override), or another thread while
  // the sweeps have released the lock, must not rebuild the positions, pools
  // and flat tape that the solve is reading.
  BusyFlag::Claim claim(busy);
  const CompiledCircuit &a = compiled_with_root(g0h, c1, "c1");
  const CompiledCircuit &b = compiled_with_root(g1h, c2, "c2");
  g0_obj = nb::borrow(g0h);
  g1_obj = nb::borrow(g1h);
  g0 = &a;
  g1 = &b;
  positions_pending = true;
  // The metrics stay alive through the pool builds even if Python code they
  // run replaces them on the context.
  const nb::object keep_metrics[2] = {metric0.object(), metric1.object()};
  build_dist_pool(a, metric_of(0), sweep.dist0);
  build_dist_pool(b, metric_of(1), sweep.dist1);

  flat_mode = 1;
  recording = 1;
  sweep.zero_for(b);
  begin_call(c1, c2);  // the recursion computes the expected distances itself
  NwPlanFn *nw_plan = natives().nw_plan;
  NwBackwardMarginalsFn *nw_backward_marginals = natives().nw_backward_marginals;
  // Out of the context while the interpreter lock is released, so that no
  // other thread can reach the arrays through it (resetting them) meanwhile.
  SweepArrays arrays;
  std::swap(arrays, sweep);
  const FlatCircuit f1 = FlatCircuit::of(b);  // g1h keeps b alive and unchanged
  FlatValuation valued;  // the context's once the sweeps are done
  TapeScratch scratch;   // sized by the recursion for the reverse rules
  std::exception_ptr failure;
  // The sweeps run in the recursion's release of the lock, right after it.
  const auto sweeps = [&] {
    try {
      const uint32_t root = valued.number(a.root_index, 0, b.root_index);
      if (root == kNoRecord) throw std::runtime_error("internal: root pair has no tape entry");
      valued.adjoints.assign(valued.tape.size(), 0.0);
      valued.adjoints[root] = 1.0;
      morv_ed_forward(f1, arrays);
      morv_tape_backward(valued, valued.adjoints.data(), f1, arrays, scratch, nw_plan,
                         nw_backward_marginals);
      morv_ed_backward(f1, arrays);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  double value;
  try {
    value = value_roots(*this, valued, true, &scratch, sweeps);
  } catch (...) {
    std::swap(arrays, sweep);
    throw;
  }
  std::swap(arrays, sweep);
  flat = std::move(valued);
  std::swap(tape_adjoints, flat.adjoints);  // shown as the tape's adjoints until the next reset
  // A failure is raised, never turned into a value or partial gradients.
  if (failure) std::rethrow_exception(failure);
  flat_mode = 0;
  return materialize_grads(value);
}

double MORVContext::solve_value_flat(CircuitNode *c1, CircuitNode *c2, nb::handle g0h,
                                     nb::handle g1h) {
  BusyFlag::Claim claim(busy);  // as in solve_flat
  const CompiledCircuit &a = compiled_with_root(g0h, c1, "c1");
  const CompiledCircuit &b = compiled_with_root(g1h, c2, "c2");
  index_positions();  // of the previous solve_flat's circuits, before g0 and g1 change
  g0_obj = nb::borrow(g0h);
  g1_obj = nb::borrow(g1h);
  g0 = &a;
  g1 = &b;
  flat_mode = 0;  // no flat tape, no pools
  begin_call(c1, c2);
  FlatValuation valued;
  const double value = value_roots(*this, valued, false, nullptr);
  flat = std::move(valued);
  return value;
}

nb::object MORVContext::materialize_grads(double value) {
  return nb::make_tuple(value, nb::cast(GradBundle{value, grads_for(1), grads_for(0)}));
}

nb::dict MORVContext::grads_for(int sums) {
  // The pools must be the ones solve_flat sized for this g1.
  if (!g1 || sweep.sum1.size() != g1->children_flat.size() ||
      sweep.cat1.size() != g1->leaf_pmf_flat.size())
    throw nb::value_error("_grads_for: no gradient pools for the current circuit2 (run solve_flat)");
  return grad_dict_from_pool(*g1, sums ? sweep.sum1 : sweep.cat1, sums != 0);
}

}  // namespace tavro::morv
