// tavro.queries.zand: the expected squared distance of a circuit, over object
// graphs and over compiled circuits.
#include <nanobind/nanobind.h>

#include <utility>

#include "core/capi.hpp"
#include "core/compiled.hpp"
#include "core/gc_slots.hpp"
#include "core/grad.hpp"
#include "core/metric_arg.hpp"
#include "core/operands.hpp"
#include "core/runtime.hpp"
#include "core/thread_state.hpp"
#include "zand/context.hpp"
#include "zand/flat.hpp"
#include "zand/natives.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;
using tavro::zand::ZandContext;

namespace {

// The error text run_query hands to unwrap_operand_held, for an operand that is not a compiled
// circuit and that it cannot unwrap to a root node.
constexpr const char *kCompiledMessage =
    "expected a Circuit or CircuitNode for object-graph queries; pass a CompiledCircuit "
    "directly for the fast path";

const char *MODULE_DOC =
    "Expected squared ground distance of a probabilistic circuit.\n"
    "\n"
    "Two draws from the circuit take the same child at every sum node and are\n"
    "independent below product nodes and at the leaves; the ground distance\n"
    "between them is the sum over variables of the metric's per-variable\n"
    "distances. The queries return the expectation of its square, optionally\n"
    "with exact gradients with respect to the sum weights and leaf tables.";

const char *CONTEXT_DOC =
    "Evaluator of one expected-squared-distance query over an object graph.\n"
    "\n"
    "Set ``metric`` to a GroundMetric, then call ``solve`` or ``solve_with_grad``\n"
    "once with the root node.";

// nanobind renders the signature as the docstring's first line.
const char *VALUE_SIG =
    "def expected_squared_distance(circuit, double metric_p=1.0, double scale_factor=1.0, "
    "metric=None) -> double";
const char *VALUE_DOC =
    "Expected squared ground distance between two draws of the circuit.\n"
    "\n"
    "Args:\n"
    "    circuit: Source circuit (:class:`~tavro.circuit.Circuit` or root node).\n"
    "    metric_p: Exponent for the default :class:`PNormMetric`.\n"
    "    scale_factor: Scale for the default metric.\n"
    "    metric: Optional :class:`GroundMetric` instance.\n"
    "\n"
    "Returns:\n"
    "    The expected squared distance as a float.\n";

const char *GRAD_SIG =
    "def expected_squared_distance_and_grad(circuit, double metric_p=1.0, double "
    "scale_factor=1.0, metric=None) -> tuple";
const char *GRAD_DOC =
    "Expected squared ground distance and its gradient with respect to the sum\n"
    "weights and leaf tables.\n"
    "\n"
    "Args:\n"
    "    circuit: Source circuit (:class:`~tavro.circuit.Circuit` or root node).\n"
    "    metric_p: Exponent for the default :class:`PNormMetric`.\n"
    "    scale_factor: Scale for the default metric.\n"
    "    metric: Optional :class:`GroundMetric` instance.\n"
    "\n"
    "Returns:\n"
    "    ``(value, grads)`` where ``grads`` is a :class:`~tavro.grad.GradBundle`.\n";

// The steps both queries take: the metric is resolved before the operand is
// looked at; then a compiled circuit goes to on_compiled(circuit, metric) and
// an object graph to on_graph(context, root).
template <class OnCompiled, class OnGraph>
auto run_query(nb::handle circuit, double metric_p, double scale_factor, nb::handle metric,
               OnCompiled on_compiled, OnGraph on_graph) {
  reserve_thread_state();
  // m must outlive both callbacks. On the compiled path on_compiled only borrows *m.ground(), so m
  // stays in scope until run_query returns. On the graph path it is moved into the context
  // instead.
  HeldMetric m = resolve_metric(metric, metric_p, scale_factor);
  if (is_compiled(circuit)) return on_compiled(compiled_of(circuit), *m.ground());
  // Only an operand that is not a compiled circuit reaches this line. A None circuit lands here
  // too, since the bindings let None through.
  const HeldRoot root = unwrap_operand_held(circuit, kCompiledMessage);
  // Each call gets a fresh context, so no value, distance or adjoint cache carries over between
  // queries. Python never sees this context, so the graph path calls solve without claiming its
  // busy flag.
  ZandContext ctx;
  // From here the context owns the metric, which dist() reads when it first builds a leaf's
  // distance matrix.
  ctx.metric = std::move(m);
  return on_graph(ctx, root.node);
}

double expected_squared_distance(nb::handle circuit, double metric_p, double scale_factor,
                                 nb::handle metric) {
  // Both callbacks must return the same type, because run_query's auto return type is deduced from
  // its two return statements: double here, nb::tuple in the gradient query.
  return run_query(
      circuit, metric_p, scale_factor, metric,
      [](const CompiledCircuit &g, GroundMetric &ground) {
        // The compiled path never builds a ZandContext; flat_zand_solve builds its own distance
        // pool and sweeps arrays.
        return zand::flat_zand_solve(g, ground);
      },
      [](ZandContext &ctx, CircuitNode *root) { return ctx.solve(root); });
}

nb::tuple expected_squared_distance_and_grad(nb::handle circuit, double metric_p,
                                             double scale_factor, nb::handle metric) {
  return run_query(
      circuit, metric_p, scale_factor, metric,
      [](const CompiledCircuit &g, GroundMetric &ground) {
        return zand::flat_zand_solve_with_grad(g, ground);
      },
      [](ZandContext &ctx, CircuitNode *root) { return ctx.solve_with_grad(root); });
}

}  // namespace

NB_MODULE(zand, m) {
  attach_core();
  m.doc() = MODULE_DOC;

  // gc_slots ties ZandContext::traverse and clear_objects to the type, for the cycle collector.
  // This covers the metric, gradient dicts and node references that a context created from Python
  // holds.
  nb::class_<ZandContext>(m, "_ZANDContext", CONTEXT_DOC, nb::type_slots(gc_slots<ZandContext>))
      .def(nb::init<>())
      .def_prop_rw(
          "metric", [](const ZandContext &ctx) { return ctx.metric.object(); },
          [](ZandContext &ctx, nb::handle metric) { ctx.metric.set(metric); },
          nb::arg("metric").none(),
          "The ground metric (a GroundMetric, or None before it is set).")
      .def("solve", [](ZandContext &ctx, CircuitNode *root) {
        BusyFlag::Claim claim(ctx.busy);
        return ctx.solve(root);
      }, "root"_a, "Expected squared distance of the root.")
      .def("solve_with_grad", [](ZandContext &ctx, CircuitNode *root) {
        BusyFlag::Claim claim(ctx.busy);
        return ctx.solve_with_grad(root);
      }, "root"_a,
           "``(value, grads)`` for the root, grads a GradBundle.");

  nb::object numpy = nb::module_::import_("numpy");
  nb::module_::import_("tavro.nodes");
  nb::module_::import_("tavro._graph");
  nb::module_::import_("tavro.grad");
  nb::module_::import_("tavro.metrics");
  // zand::grad_arr is looked up here, once, from tavro.grad. ZandContext::grad_array calls it, so
  // every gradient solve on an object graph depends on this module having been initialised.
  zand::grad_arr = capi::import_function<zand::GradArrFn>("tavro.grad", "grad_arr", kGradArrSig);

  m.attr("np") = numpy;
  // circuit accepts None so that the operand check reports it rather than nanobind. A None metric
  // leaves resolve_metric to use metric_p and scale_factor for the default metric.
  m.def("expected_squared_distance", &expected_squared_distance, "circuit"_a.none(),
        "metric_p"_a = 1.0, "scale_factor"_a = 1.0, "metric"_a.none() = nb::none(),
        nb::sig(VALUE_SIG), VALUE_DOC);
  // Same arguments and defaults as expected_squared_distance, so both queries resolve their metric
  // alike.
  m.def("expected_squared_distance_and_grad", &expected_squared_distance_and_grad,
        "circuit"_a.none(), "metric_p"_a = 1.0, "scale_factor"_a = 1.0,
        "metric"_a.none() = nb::none(), nb::sig(GRAD_SIG), GRAD_DOC);
}
