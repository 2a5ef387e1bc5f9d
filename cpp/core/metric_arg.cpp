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

ResolvedMetric resolve_metric(nb::handle metric, double metric_p, double scale_factor) {
  nb::object object;
  if (metric.is_none())
    object = nb::module_::import_("tavro.metrics")
                 .attr("PNormMetric")(nb::float_(metric_p), nb::float_(scale_factor));
  else
    object = nb::borrow(metric);
  GroundMetric *ground = ground_metric_of(object);
  return {std::move(object), ground};
}

}  // namespace tavro
