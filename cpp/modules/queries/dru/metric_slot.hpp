// The ground metric a coupling context holds for one call.
#pragma once

#include <nanobind/nanobind.h>

#include "core/metric_arg.hpp"
#include "core/metrics.hpp"

namespace tavro::dru {

namespace nb = nanobind;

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
