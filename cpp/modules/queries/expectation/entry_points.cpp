/*
 * Both query kinds pick their path the same way: when check_pair_types accepts the two operands, a
 * flat context solves them using storage lent through LentStorage::call_with; otherwise the roots
 * are unwrapped and a CoupleContext-derived context couples them. Value queries compute only the
 * root pair's value. Gradient queries record a tape, seed the root pair's adjoint, sweep back, and
 * return one gradient bundle per circuit. The four exported functions differ only in the two
 * context types they choose, linear or log space.
 */
#include "entry_points.hpp"

#include <stdexcept>
#include <utility>

#include "core/grad.hpp"
#include "core/operands.hpp"
#include "core/thread_state.hpp"
#include "flat_storage.hpp"
#include "flat_sweeps.hpp"
#include "linear.hpp"
#include "log_space.hpp"
#include "natives.hpp"

namespace tavro::expectation {

namespace {

template <class Ctx, class FlatCtx>
double value_query(nb::handle circuit1, nb::handle circuit2) {
  reserve_thread_state();
  // A value query keeps the values of the pairs, not the tape.
  if (check_pair_types(circuit1, circuit2)) {
    FlatCtx flat;
    return LentStorage::call_with(
        flat, [&] { return flat.solve_value(circuit1, circuit2, false); });
  }
  const HeldRoot r1 = unwrap_operand_held(circuit1);
  const HeldRoot r2 = unwrap_operand_held(circuit2);
  Ctx ctx;
  ctx.reset_base();
  return ctx.couple_value(r1.node, r2.node, 0, 1);
}

// The reverse sweep from the root pair: linear space seeds its adjoint with 1.0,
// log space its log-adjoint.
void backward_from_root(CoupleContext &ctx, size_t root, double) {
  ctx.tape_adjoints[root] = 1.0;
  ctx.run_backward();
}

void backward_from_root(LogExpectationContext &ctx, size_t root, double value) {
  ctx.backward_from_root(root, value);
}

template <class Ctx, class FlatCtx>
nb::object grad_query(nb::handle circuit1, nb::handle circuit2) {
  reserve_thread_state();
  if (check_pair_types(circuit1, circuit2)) {
    FlatCtx flat;
    return LentStorage::call_with(flat, [&] { return flat.solve_with_grad(circuit1, circuit2); });
  }
  const HeldRoot r1 = unwrap_operand_held(circuit1);
  const HeldRoot r2 = unwrap_operand_held(circuit2);
  Ctx ctx;
  ctx.reset_base();
  // The scope lives until the function returns, so the coupling below leaves tape entries that
  // lookup_pair_tape_idx can then find.
  RecordingScope recording(ctx);
  const double value = ctx.couple_value(r1.node, r2.node, 0, 1);
  const size_t root = ctx.lookup_pair_tape_idx(r1.node, r2.node);
  // The reverse sweep starts from this entry, so without it no gradient could be seeded.
  if (root == no_tape_idx()) throw std::runtime_error("internal: root pair has no tape entry");
  backward_from_root(ctx, root, value);
  return package_grads(ctx, value);
}

}  // namespace

nb::object package_grads(CoupleContext &ctx, double value) {
  // Circuit 0's bundle is taken before circuit 1's, matching the tuple order (value, grads1,
  // grads2).
  nb::object grads1 = ctx.take_grad_bundle(0, value);
  nb::object grads2 = ctx.take_grad_bundle(1, value);
  return nb::make_tuple(value, grads1, grads2);
}

double exp_query(nb::handle circuit1, nb::handle circuit2) {
  return value_query<ExpectationContext, FlatExpectationContext>(circuit1, circuit2);
}

nb::object exp_query_and_grad(nb::handle circuit1, nb::handle circuit2) {
  return grad_query<ExpectationContext, FlatExpectationContext>(circuit1, circuit2);
}

double log_exp_query(nb::handle circuit1, nb::handle circuit2) {
  return value_query<LogExpectationContext, FlatLogExpectationContext>(circuit1, circuit2);
}

nb::object log_exp_query_and_grad(nb::handle circuit1, nb::handle circuit2) {
  return grad_query<LogExpectationContext, FlatLogExpectationContext>(circuit1, circuit2);
}

}  // namespace tavro::expectation
