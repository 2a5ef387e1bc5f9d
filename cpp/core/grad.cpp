#include "core/grad.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/interrupt.hpp"
#include "core/numpy_io.hpp"

namespace tavro {

namespace {

// Grows a vector ahead of a push_back (geometrically), so that the push_back
// itself cannot fail.
template <class T>
void room_for_one_more(std::vector<T> &v) {
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 4 : 2 * v.size());
}

}  // namespace

double *GradAccum::get(uint64_t id, size_t n) {
  auto found = index_.find(id);
  if (found != index_.end()) {
    if (arrays_[found->second].size() != n)
      throw nb::value_error(("two nodes with the id " + std::to_string(id) +
                             " need gradient arrays of different lengths").c_str());
    return arrays_[found->second].data();
  }
  // Everything that can fail comes before the first change, so a failed request
  // (an array too large to allocate) leaves the accumulator as it was.
  std::vector<double> array(n, 0.0);
  room_for_one_more(ids_);
  room_for_one_more(arrays_);
  index_.emplace(id, arrays_.size());
  ids_.push_back(id);
  arrays_.push_back(std::move(array));
  return arrays_.back().data();
}

void GradAccum::clear() {
  ids_.clear();
  arrays_.clear();
  index_.clear();
}

nb::dict GradAccum::take_dict() {
  nb::dict out;
  try {
    for (size_t i = 0; i < ids_.size(); ++i) {
      interrupt::poll();  // a million nodes take seconds
      out[nb::int_(ids_[i])] = numpy_array_of(arrays_[i]);
      std::vector<double>().swap(arrays_[i]);  // freed as it goes: one copy at a time
    }
  } catch (...) {
    clear();  // some arrays are gone already: none is left
    throw;
  }
  clear();
  return out;
}

nb::dict GradAccum::to_dict() const {
  nb::dict out;
  for (size_t i = 0; i < ids_.size(); ++i) {
    interrupt::poll();
    out[nb::int_(ids_[i])] = numpy_array_of(arrays_[i]);
  }
  return out;
}

nb::object grad_arr(nb::handle grads, nb::handle key, size_t n) {
  if (!nb::isinstance<nb::dict>(grads)) throw nb::type_error("grad_arr: grads must be a dict");
  nb::dict dict = nb::borrow<nb::dict>(grads);
  if (dict.contains(key)) {
    nb::object arr = dict[key];
    // No conversion: the caller adds into the stored array itself, so a float32 or
    // read-only array must be refused rather than silently copied.
    if (!writable_float64_data(arr, n))
      throw nb::value_error("grad_arr: the stored gradient is not a writable contiguous float64 array of the requested length");
    return arr;
  }
  double *data;
  nb::object arr = numpy_empty(n, data);
  if (n != 0) std::fill(data, data + n, 0.0);
  dict[key] = arr;
  return arr;
}

}  // namespace tavro
