// The ground metric a coupling context holds for one call.
#pragma once

#include <nanobind/nanobind.h>

#include "core/metric_arg.hpp"
#include "core/metrics.hpp"

namespace tavro::dru {

namespace nb = nanobind;

// The metric itself when it is the built-in PNormMetric (its exact class, not a
// subclass that Python code may override): its distances depend on its two
// numbers and the two table lengths alone. Null for any other metric.
inline const PNormMetric *builtin_pnorm(nb::handle metric) {
  if (!metric.is_valid() || !metric.type().is(nb::type<PNormMetric>())) return nullptr;
  return &nb::cast<const PNormMetric &>(metric);
}

class MetricSlot {
 public:
  // None clears the slot; anything else must be a GroundMetric (TypeError
  // "Cannot convert ..." otherwise).
  void set(nb::handle metric) {
    GroundMetric *ptr = metric.is_none() ? nullptr : ground_metric_of(metric);
    object_ = nb::borrow(metric);
    metric_ = ptr;
  }
  nb::object get() const { return object_.is_valid() ? object_ : nb::none(); }
  const PNormMetric *builtin() const { return builtin_pnorm(object_); }
  void clear() {
    object_.reset();
    metric_ = nullptr;
  }
  int traverse(visitproc visit, void *arg) const {
    Py_VISIT(object_.ptr());
    return 0;
  }

  // The metric to value leaf pairs with; TypeError when none was given.
  GroundMetric &require() const {
    if (!metric_) throw nb::type_error("the context has no ground metric (set its `metric` first)");
    return *metric_;
  }

 private:
  nb::object object_;
  GroundMetric *metric_ = nullptr;
};

}  // namespace tavro::dru
