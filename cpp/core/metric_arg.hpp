// The `metric` argument of the distance queries.
//
// Every distance query takes `metric_p`, `scale_factor` and an optional
// `metric`; this turns them into the ground metric the query uses.
#pragma once

#include <nanobind/nanobind.h>

#include "core/api.hpp"
#include "core/metrics.hpp"

namespace tavro {

namespace nb = nanobind;

// The metric of one query call: the Python object keeps the C++ metric alive.
struct TAVRO_API ResolvedMetric {
  nb::object object;
  GroundMetric *metric = nullptr;
};

// The GroundMetric inside `obj` (an instance of GroundMetric or of a subclass);
// anything else raises TypeError "Cannot convert <type> to <GroundMetric type>"
// with both type names (tp_name) cut to 200 bytes, and an uninitialised one
// the TypeError of require_initialised.
TAVRO_API GroundMetric *ground_metric_of(nb::handle obj);

// None builds tavro.metrics.PNormMetric(metric_p, scale_factor), the class
// called with two Python floats, positionally; anything else goes through
// ground_metric_of. An error raised by PNormMetric(...) propagates.
TAVRO_API ResolvedMetric resolve_metric(nb::handle metric, double metric_p, double scale_factor);

}  // namespace tavro
