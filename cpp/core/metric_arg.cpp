#include "core/metric_arg.hpp"

#include <utility>

#include "core/operands.hpp"

namespace tavro {

GroundMetric *ground_metric_of(nb::handle obj) {
  // The class is registered once tavro.metrics has been imported.
  if (!nb::type<GroundMetric>().is_valid()) nb::module_::import_("tavro.metrics");
  if (!nb::isinstance<GroundMetric>(obj)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj.ptr())->tp_name,
                 reinterpret_cast<PyTypeObject *>(nb::type<GroundMetric>().ptr())->tp_name);
    throw nb::python_error();
  }
  require_initialised(obj, nb::isinstance<PNormMetric>(obj) ? "PNormMetric" : "GroundMetric");
  return nb::inst_ptr<GroundMetric>(obj);
}

void HeldMetric::set(nb::handle metric) {
  GroundMetric *ground = metric.is_none() ? nullptr : ground_metric_of(metric);
  // The metric held before is released last, once the holder is whole again:
  // its release may run Python code that reads or sets this holder.
  nb::object before = std::move(object_);
  object_ = ground ? nb::borrow(metric) : nb::object();
  ground_ = ground;
}

void HeldMetric::clear() {
  nb::object before = std::move(object_);
  ground_ = nullptr;
}

const PNormMetric *HeldMetric::builtin_pnorm() const {
  if (!object_.is_valid() || !object_.type().is(nb::type<PNormMetric>())) return nullptr;
  return &nb::cast<const PNormMetric &>(object_);
}

HeldMetric resolve_metric(nb::handle metric, double metric_p, double scale_factor) {
  HeldMetric held;
  if (metric.is_none())
    held.object_ = nb::module_::import_("tavro.metrics")
                       .attr("PNormMetric")(nb::float_(metric_p), nb::float_(scale_factor));
  else
    held.object_ = nb::borrow(metric);
  held.ground_ = ground_metric_of(held.object_);
  return held;
}

}  // namespace tavro
