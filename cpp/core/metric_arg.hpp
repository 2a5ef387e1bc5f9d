// The ground metric of a distance query, and how a query or context holds it.
//
// Every distance query takes `metric_p`, `scale_factor` and an optional
// `metric`; resolve_metric turns them into the ground metric the query uses.
#pragma once

#include <nanobind/nanobind.h>

#include "core/api.hpp"
#include "core/metrics.hpp"

namespace tavro {

namespace nb = nanobind;

// The GroundMetric inside `obj` (an instance of GroundMetric or of a subclass);
// anything else raises TypeError "Cannot convert <type> to <GroundMetric type>"
// with both type names (tp_name) cut to 200 bytes, and an uninitialised one
// the TypeError of require_initialised.
TAVRO_API GroundMetric *ground_metric_of(nb::handle obj);

class HeldMetric;

// The metric of one query call. None builds tavro.metrics.PNormMetric(metric_p,
// scale_factor), the class called with two Python floats, positionally;
// anything else goes through ground_metric_of. An error raised by
// PNormMetric(...) propagates. The result is never empty.
TAVRO_API HeldMetric resolve_metric(nb::handle metric, double metric_p, double scale_factor);

// A ground metric as a query call or a context holds it: the Python object,
// whose reference keeps the C++ metric alive, and the metric itself. Empty
// (None to Python) until a metric is given.
class TAVRO_API HeldMetric {
 public:
  HeldMetric() = default;

  // Holds `metric`, which must be a GroundMetric (TypeError "Cannot convert
  // ..." otherwise, and the holder stays as it was); None empties the holder.
  void set(nb::handle metric);
  void clear();

  // The Python object, or None while empty.
  nb::object object() const { return object_.is_valid() ? object_ : nb::none(); }
  // The C++ metric, or null while empty.
  GroundMetric *ground() const { return ground_; }
  // The C++ metric; while empty, raises the exception `error` makes (TypeError
  // by default) with `unset_message`.
  GroundMetric &require(
      const char *unset_message = "the context has no ground metric (set its `metric` first)",
      nb::builtin_exception (*error)(const char *) = nb::type_error) const {
    if (!ground_) throw error(unset_message);
    return *ground_;
  }
  // The metric itself when it is the built-in PNormMetric (its exact class, not
  // a subclass that Python code may override): its distances depend on its two
  // numbers and the two table lengths alone. Null for any other metric.
  const PNormMetric *builtin_pnorm() const;

  // For the cycle collector.
  int traverse(visitproc visit, void *arg) const {
    Py_VISIT(object_.ptr());
    return 0;
  }

 private:
  friend HeldMetric resolve_metric(nb::handle metric, double metric_p, double scale_factor);
  nb::object object_;
  GroundMetric *ground_ = nullptr;
};

}  // namespace tavro
