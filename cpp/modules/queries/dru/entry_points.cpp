#include "entry_points.hpp"

#include <stdexcept>
#include <utility>

#include "context.hpp"
#include "core/grad.hpp"
#include "core/metric_arg.hpp"
#include "core/operands.hpp"
#include "core/thread_state.hpp"
#include "flat_context.hpp"
#include "flat_storage.hpp"

namespace tavro::dru {

namespace {

// Both operands compiled, or neither. tavro.circuit is imported first, so a
// broken package fails here on every path.
bool check_operands(nb::handle circuit1, nb::handle circuit2) {
  nb::module_::import_("tavro.circuit");
  return check_pair_types(circuit1, circuit2);
}

// One query on either path: on compiled operands `on_flat` runs on a flat
// context lent the thread's kept containers; on object graphs `on_objects`
// runs on a reset context with the two roots. Both contexts hold the metric.
template <class OnFlat, class OnObjects>
auto run_query(nb::handle circuit1, nb::handle circuit2, double metric_p, double scale_factor,
               nb::handle metric, OnFlat on_flat, OnObjects on_objects) {
  reserve_thread_state();
  bool compiled = check_operands(circuit1, circuit2);
  HeldMetric ground = resolve_metric(metric, metric_p, scale_factor);
  if (compiled) {
    FlatDRUContext flat;
    flat.metric = std::move(ground);
    return LentStorage::call_with(flat, [&] { return on_flat(flat); });
  }
  const HeldRoot r1 = unwrap_operand_held(circuit1);
  const HeldRoot r2 = unwrap_operand_held(circuit2);
  DRUContext ctx;
  ctx.reset_base();
  ctx.metric = std::move(ground);
  return on_objects(ctx, r1.node, r2.node);
}

}  // namespace

double dru_distance(nb::handle circuit1, nb::handle circuit2, double metric_p,
                    double scale_factor, nb::handle metric) {
  return run_query(
      circuit1, circuit2, metric_p, scale_factor, metric,
      [&](FlatDRUContext &flat) { return flat.solve_value_untaped(circuit1, circuit2); },
      [](DRUContext &ctx, CircuitNode *r1, CircuitNode *r2) {
        return ctx.couple_value(r1, r2, 0, 1);
      });
}

nb::object dru_distance_and_grad(nb::handle circuit1, nb::handle circuit2, double metric_p,
                                 double scale_factor, nb::handle metric) {
  return run_query(
      circuit1, circuit2, metric_p, scale_factor, metric,
      [&](FlatDRUContext &flat) { return flat.solve_with_grad(circuit1, circuit2); },
      [](DRUContext &ctx, CircuitNode *r1, CircuitNode *r2) -> nb::object {
        RecordingScope recording(ctx);
        const double value = ctx.couple_value(r1, r2, 0, 1);
        const size_t root_idx = ctx.lookup_pair_tape_idx(r1, r2);
        if (root_idx == NO_TAPE_IDX)
          throw std::runtime_error("internal: root pair has no tape entry");
        ctx.tape_adjoints[root_idx] = 1.0;
        ctx.run_backward();
        return nb::make_tuple(nb::float_(value), ctx.take_grad_bundle(1, value));
      });
}

}  // namespace tavro::dru
