/*
 * Implements the three Python-facing MORV queries. Each call builds a fresh MORVContext whose
 * metric0 and metric1 are resolved from circuit1's and circuit2's metric arguments. The cross-term
 * and its gradient go through run_query, which takes the flat path when check_pair_types reports
 * compiled operands and walks the object graphs otherwise. On objects, the gradient is recorded
 * and replayed inside one RecordingScope. The coupling circuit does not go through run_query: it
 * unwraps both operands, materializes their coupling and wraps the root in tavro.circuit.Circuit.
 */
#include "modules/queries/morv/entry_points.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "core/compiled.hpp"
#include "core/grad.hpp"
#include "core/metric_arg.hpp"
#include "core/operands.hpp"
#include "core/thread_state.hpp"
#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/errors.hpp"
#include "modules/queries/morv/flat_storage.hpp"
#include "modules/queries/morv/natives.hpp"

namespace tavro::morv {

namespace {

// Side 0 (circuit1) first, then side 1.
std::unique_ptr<MORVContext> new_context(double metric_p, double scale_factor_1,
                                         double scale_factor_2, nb::handle metric1,
                                         nb::handle metric2) {
  auto ctx = std::make_unique<MORVContext>();
  ctx->metric0 = resolve_metric(metric1, metric_p, scale_factor_1);
  ctx->metric1 = resolve_metric(metric2, metric_p, scale_factor_2);
  return ctx;
}

// The object-graph gradient: value the root pair while recording, seed its
// adjoint, replay the tape, then carry the expected-distance adjoints down
// circuit2. Only circuit2 (side 1) receives gradients.
nb::object crossterm_and_grad_objects(MORVContext &ctx, CircuitNode *r1, CircuitNode *r2) {
  double value;
  {
    RecordingScope recording(ctx);
    value = ctx.solve(r1, r2);
    // The lookup names circuit1's root on side 0 and circuit2's on side 1, the order new_context
    // gave the metrics; a root pair with no tape entry has nothing to seed, so the call fails
    // instead.
    const size_t idx = ctx.morv_idx_of(r1, r2, 0, 1);
    if (idx == no_tape_idx()) throw std::runtime_error("internal: root pair has no tape entry");
    // A seed of 1.0 makes the replayed adjoints the derivatives of `value` itself.
    ctx.tape_adjoints[idx] = 1.0;
    ctx.run_backward();
    ctx.ed_backward();
  }
  // The bundle is taken for side 1 only, after the recording scope has closed.
  return nb::make_tuple(value, ctx.take_grad_bundle(1, value));
}

// The root node of a compiled circuit, kept alive by the circuit's node_objs.
CircuitNode *root_node(nb::handle g) { return nb::cast<CircuitNode *>(compiled_root(g)); }

// One query on either path, given a new context and the two roots: on
// compiled operands `on_flat` runs with the thread's kept containers lent to
// the context, on object graphs `on_objects` runs.
template <class OnFlat, class OnObjects>
auto run_query(nb::handle circuit1, nb::handle circuit2, double metric_p, double scale_factor_1,
               double scale_factor_2, nb::handle metric1, nb::handle metric2, OnFlat on_flat,
               OnObjects on_objects) {
  reserve_thread_state();
  // The path is decided before the context exists, and the same context then serves either branch.
  bool compiled = check_pair_types(circuit1, circuit2);
  auto ctx = new_context(metric_p, scale_factor_1, scale_factor_2, metric1, metric2);
  if (compiled) {
    CircuitNode *r1 = root_node(circuit1);
    CircuitNode *r2 = root_node(circuit2);
    // The thread's containers are lent for the duration of on_flat only, so the flat query runs
    // inside call_with.
    return LentStorage::call_with(*ctx, [&] { return on_flat(*ctx, r1, r2); });
  }
  // r1 and r2 stay in scope until on_objects returns, so the raw node pointers passed to it are
  // held for the whole query.
  const HeldRoot r1 = unwrap_operand_held(circuit1);
  const HeldRoot r2 = unwrap_operand_held(circuit2);
  return on_objects(*ctx, r1.node, r2.node);
}

}  // namespace

nb::object compiled_root(nb::handle g) {
  const CompiledCircuit &cc = compiled_operand(g);
  // The validity check comes first, so len is never taken of an invalid handle. A root_index equal
  // to the length is refused too: with 5 nodes, index 5 raises IndexError.
  if (!cc.node_objs.is_valid() || cc.root_index >= nb::len(cc.node_objs))
    throw nb::index_error("list index out of range");
  return cc.node_objs[cc.root_index];
}

double morv_crossterm(nb::handle circuit1, nb::handle circuit2, double metric_p,
                      double scale_factor_1, double scale_factor_2, nb::handle metric1,
                      nb::handle metric2) {
  return run_query(
      circuit1, circuit2, metric_p, scale_factor_1, scale_factor_2, metric1, metric2,
      [&](MORVContext &ctx, CircuitNode *r1, CircuitNode *r2) {
        // The value-only flat solve also receives the circuit handles themselves, not only the
        // roots.
        return ctx.solve_value_flat(r1, r2, circuit1, circuit2);
      },
      [](MORVContext &ctx, CircuitNode *r1, CircuitNode *r2) { return ctx.solve(r1, r2); });
}

nb::object morv_crossterm_and_grad(nb::handle circuit1, nb::handle circuit2, double metric_p,
                                   double scale_factor_1, double scale_factor_2,
                                   nb::handle metric1, nb::handle metric2) {
  return run_query(
      circuit1, circuit2, metric_p, scale_factor_1, scale_factor_2, metric1, metric2,
      [&](MORVContext &ctx, CircuitNode *r1, CircuitNode *r2) {
        return ctx.solve_flat(r1, r2, circuit1, circuit2);
      },
      crossterm_and_grad_objects);
}

nb::object morv_coupling_circuit(nb::handle circuit1, nb::handle circuit2, double metric_p,
                                 double scale_factor_1, double scale_factor_2, nb::handle metric1,
                                 nb::handle metric2) {
  reserve_thread_state();
  nb::object circuit_type = nb::module_::import_("tavro.circuit").attr("Circuit");
  const HeldRoot r1 = unwrap_operand_held(circuit1);
  const HeldRoot r2 = unwrap_operand_held(circuit2);
  auto ctx = new_context(metric_p, scale_factor_1, scale_factor_2, metric1, metric2);
  nb::object root = ctx->materialize(r1.node, r2.node);
  // Scope is propagated on the materialized root before the Circuit wrapper is built around it.
  nb::cast<CircuitNode *>(root)->propagate_scope();
  return circuit_type(root);
}

}  // namespace tavro::morv
