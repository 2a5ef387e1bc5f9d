/*
 * Converts Python arguments for the bindings: number sequences become a contiguous vector of
 * doubles through numpy, and integers become a range-checked index.
 */
#include "core/convert.hpp"

#include <string>

#include "core/numpy_io.hpp"

namespace tavro {

using namespace nb::literals;

std::vector<double> as_float_vector(nb::handle values, const char *what) {
  nb::module_ np = nb::module_::import_("numpy");
  // asarray keeps a scalar zero-dimensional (ascontiguousarray would promote it).
  nb::object arr = np.attr("asarray")(values, "dtype"_a = "float64");
  // This check runs before the contiguous copy, so a scalar is refused as not one-dimensional
  // instead of becoming a one-element vector.
  if (nb::cast<int>(arr.attr("ndim")) != 1)
    throw nb::value_error((std::string(what) + " must be one-dimensional").c_str());
  arr = np.attr("ascontiguousarray")(arr);
  const ArrayBuffer buffer(arr, PyBUF_ND);
  const double *data = buffer.data<const double>();
  return std::vector<double>(data, data + buffer.extent(0));
}

uint64_t as_index(nb::handle value, uint64_t max, const char *what) {
  PyObject *index = PyNumber_Index(value.ptr());
  if (!index) throw nb::python_error();
  nb::object owned = nb::steal(index);
  int overflow = 0;
  // A value beyond long long sets `overflow` instead of raising. With max = 9, both 10 and -1
  // raise the ValueError naming 0 .. 9.
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0 || v < 0 || static_cast<uint64_t>(v) > max)
    throw nb::value_error((std::string(what) + " must lie in 0 .. " + std::to_string(max)).c_str());
  return static_cast<uint64_t>(v);
}

}  // namespace tavro
