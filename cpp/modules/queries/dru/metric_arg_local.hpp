// The `metric` argument of the distance queries (local until the shared
// resolver is available in the core library).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "core/metrics.hpp"

namespace tavro::dru {

namespace nb = nanobind;

struct ResolvedMetric {
  nb::object object;
  GroundMetric *metric = nullptr;
};

// None builds tavro.metrics.PNormMetric(metric_p, scale_factor); anything else
// must be a GroundMetric, otherwise TypeError "Cannot convert <type> to <type>".
inline ResolvedMetric resolve_metric(nb::handle metric, double metric_p, double scale_factor) {
  nb::module_ metrics = nb::module_::import_("tavro.metrics");
  nb::object obj = metric.is_none()
                       ? metrics.attr("PNormMetric")(nb::float_(metric_p), nb::float_(scale_factor))
                       : nb::borrow(metric);
  GroundMetric *ptr = nullptr;
  if (!nb::try_cast<GroundMetric *>(obj, ptr) || !ptr) {
    nb::handle target = metrics.attr("GroundMetric");
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj.ptr())->tp_name,
                 reinterpret_cast<PyTypeObject *>(target.ptr())->tp_name);
    throw nb::python_error();
  }
  return {std::move(obj), ptr};
}

}  // namespace tavro::dru
