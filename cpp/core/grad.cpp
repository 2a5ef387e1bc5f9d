#include "core/grad.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/interrupt.hpp"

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

nb::object numpy_empty(size_t count, double *&data) {
  // Looked up once, under the interpreter lock; a second lookup by a racing
  // thread would only find the same function.
  static PyObject *empty = nullptr;
  if (!empty) empty = nb::object(nb::module_::import_("numpy").attr("empty")).release().ptr();
  nb::object length = nb::int_(count);
  nb::object array = nb::steal(PyObject_CallOneArg(empty, length.ptr()));
  if (!array.is_valid()) throw nb::python_error();
  data = nullptr;
  if (count != 0) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
      throw nb::python_error();
    }
    data = static_cast<double *>(view.buf);  // the array keeps it
    PyBuffer_Release(&view);
  }
  return array;
}

nb::object numpy_array_of(const double *values, size_t count) {
  double *data;
  nb::object array = numpy_empty(count, data);
  if (count != 0) std::memcpy(data, values, count * sizeof(double));
  return array;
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

double *writable_float64_data(nb::handle array, size_t n) {
  Py_buffer view;
  if (PyObject_GetBuffer(array.ptr(), &view,
                         PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw nb::python_error();
    PyErr_Clear();  // not a writable contiguous buffer
    return nullptr;
  }
  // Native byte order, which '<' also names on a little-endian machine.
  const char *format = view.format ? view.format : "B";
  const bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  if (*format == '@' || *format == '=' || (*format == '<' && little_endian)) ++format;
  const bool fits = view.ndim == 1 && view.itemsize == sizeof(double) &&
                    std::strcmp(format, "d") == 0 && static_cast<size_t>(view.shape[0]) == n;
  auto *data = static_cast<double *>(view.buf);
  PyBuffer_Release(&view);
  return fits ? data : nullptr;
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
