// Results of the compiled queries kept across calls.
//
// A compiled circuit never changes once compiled, and its serial is never
// given to another, so (serial of circuit1, serial of circuit2, ground metric)
// names one answer. Only the built-in PNormMetric (its exact class, whose
// distances depend on its two numbers alone) takes part: a metric defined in
// Python may answer differently from call to call and is never cached.
//
// The cache is bounded (entries and bytes) and drops the least recently used
// result first. It holds no Python object, so it keeps no circuit alive.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/compiled.hpp"

namespace tavro::dru {

namespace nb = nanobind;

struct ResultKey {
  uint64_t serial0 = 0, serial1 = 0;
  uint64_t metric_p_bits = 0, scale_bits = 0;  // the metric's numbers, bit for bit
  bool operator==(const ResultKey &o) const {
    return serial0 == o.serial0 && serial1 == o.serial1 && metric_p_bits == o.metric_p_bits &&
           scale_bits == o.scale_bits;
  }
};

// The value and, when a gradient call made it, the gradient pools of circuit2
// (sum1 aligned with its children_flat, cat1 with its leaf_pmf_flat).
struct CachedResult {
  double value = 0.0;
  bool has_grads = false;
  std::vector<double> sum1, cat1;
};

// The key of a call on compiled circuits c0 and c1 with ground metric `metric`,
// or nothing when the metric is not the built-in PNormMetric itself.
std::optional<ResultKey> result_key(const CompiledCircuit &c0, const CompiledCircuit &c1,
                                    nb::handle metric);

// The kept result of `key` (with gradients when need_grads), or null.
std::shared_ptr<const CachedResult> find_result(const ResultKey &key, bool need_grads);

// Keeps `result` under `key`, replacing what was kept under it.
void keep_result(const ResultKey &key, std::shared_ptr<const CachedResult> result);

// Test hooks: what is kept (entries, bytes), and dropping it all.
nb::dict result_cache_info();
void clear_result_cache();

}  // namespace tavro::dru
