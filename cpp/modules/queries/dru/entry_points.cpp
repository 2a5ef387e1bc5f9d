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

}  // namespace

double dru_distance(nb::handle circuit1, nb::handle circuit2, double metric_p,
                    double scale_factor, nb::handle metric) {
  reserve_thread_state();
  bool compiled = check_operands(circuit1, circuit2);
  HeldMetric ground = resolve_metric(metric, metric_p, scale_factor);
  if (compiled) {
    FlatDRUContext flat;
    flat.metric = std::move(ground);
    return LentStorage::call_with(
        flat, [&] { return flat.solve_value_untaped(circuit1, circuit2); });
  }
  const HeldRoot r1 = unwrap_operand_held(circuit1);
  const HeldRoot r2 = unwrap_operand_held(circuit2);
  DRUContext ctx;
  ctx.reset_base();
  ctx.metric = std::move(ground);
  return ctx.couple_value(r1.node, r2.node, 0, 1);
}

nb::object dru_distance_and_grad(nb::handle circuit1, nb::handle circuit2, double metric_p,
                                 double scale_factor, nb::handle metric) {
  reserve_thread_state();
  bool compiled = check_operands(circuit1, circuit2);
  HeldMetric ground = resolve_metric(metric, metric_p, scale_factor);
  if (compiled) {
    FlatDRUContext flat;
    flat.metric = std::move(ground);
    return LentStorage::call_with(flat, [&] { return flat.solve_with_grad(circuit1, circuit2); });
  }
  const HeldRoot r1 = unwrap_operand_held(circuit1);
  const HeldRoot r2 = unwrap_operand_held(circuit2);
  DRUContext ctx;
  ctx.reset_base();
  ctx.metric = std::move(ground);
  ctx.recording = 1;
  double value = ctx.couple_value(r1.node, r2.node, 0, 1);
  size_t root_idx = ctx.lookup_pair_tape_idx(r1.node, r2.node);
  if (root_idx == NO_TAPE_IDX) throw std::runtime_error("internal: root pair has no tape entry");
  ctx.tape_adjoints[root_idx] = 1.0;
  ctx.run_backward();
  ctx.recording = 0;
  return nb::make_tuple(nb::float_(value), ctx.take_grad_bundle(1, value));
}

}  // namespace tavro::dru
