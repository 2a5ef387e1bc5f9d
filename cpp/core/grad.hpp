// Gradient containers.
//
// GradBundle is what the gradient queries return: the value and two dictionaries
// from node id to a float64 array (over a sum node's weights, or a leaf's table).
// GradAccum is the native accumulator behind one such dictionary while a reverse
// sweep runs; it keeps the order in which nodes were first touched.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/api.hpp"

namespace tavro {

namespace nb = nanobind;

struct TAVRO_API GradBundle {
  double value = 0.0;
  nb::object sum_grads = nb::none();
  nb::object cat_grads = nb::none();

  // For the cycle collector (core/gc_slots.hpp): the two fields take any object.
  int traverse(visitproc visit, void *arg) const {
    Py_VISIT(sum_grads.ptr());
    Py_VISIT(cat_grads.ptr());
    return 0;
  }
  void clear_objects() {
    sum_grads = nb::none();
    cat_grads = nb::none();
  }
};

class TAVRO_API GradAccum {
 public:
  // The n-element array kept for `id`, zero-filled when first requested. The
  // pointer stays valid while the accumulator lives. A second request with a
  // different length raises ValueError.
  double *get(uint64_t id, size_t n);
  bool empty() const { return ids_.empty(); }
  void clear();
  // A dict {id: float64 array} in first-touch order; frees the native arrays.
  nb::dict take_dict();
  // The same, copying.
  nb::dict to_dict() const;

 private:
  std::vector<uint64_t> ids_;
  std::vector<std::vector<double>> arrays_;
  std::unordered_map<uint64_t, size_t> index_;
};

// grad_arr(grads, key, n): the float64 array of n elements kept in the dict
// `grads` under `key`, created zero-filled and entered when absent.
TAVRO_API nb::object grad_arr(nb::handle grads, nb::handle key, size_t n);
inline constexpr const char *kGradArrSig = "object (object, object, size_t)";

}  // namespace tavro
