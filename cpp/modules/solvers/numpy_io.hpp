// Array inputs and outputs of the solvers' Python functions.
//
// Inputs are converted with np.ascontiguousarray(x, dtype=np.float64) and read
// through the buffer protocol. Where a value cannot be read that way (a short
// vector, an input with extra dimensions) it is read the slow way, float(arr[k]),
// so that numpy raises its own error for it.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

namespace tavro::solvers {

namespace nb = nanobind;

// A C-contiguous buffer of an array.
class ArrayBuffer {
 public:
  ArrayBuffer(nb::handle array, bool writable) {
    const int flags = PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(array.ptr(), &view_, flags) != 0) throw nb::python_error();
  }
  ~ArrayBuffer() { PyBuffer_Release(&view_); }
  ArrayBuffer(const ArrayBuffer &) = delete;
  ArrayBuffer &operator=(const ArrayBuffer &) = delete;

  int ndim() const { return view_.ndim; }
  std::size_t extent(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
  template <class T>
  T *data() const { return static_cast<T *>(view_.buf); }

 private:
  Py_buffer view_;
};

inline nb::object as_float64_array(nb::handle np, nb::handle obj) {
  return np.attr("ascontiguousarray")(obj, nb::arg("dtype") = np.attr("float64"));
}

// float(array[key]), exactly as Python evaluates it.
inline double float_item(nb::handle array, nb::handle key) {
  nb::object item = nb::steal(PyObject_GetItem(array.ptr(), key.ptr()));
  if (!item.is_valid()) throw nb::python_error();
  nb::object value = nb::steal(PyNumber_Float(item.ptr()));
  if (!value.is_valid()) throw nb::python_error();
  return PyFloat_AS_DOUBLE(value.ptr());
}

// The cost matrix: n = shape[0], m = shape[1], values float(arr[i, j]).
class CostMatrix {
 public:
  explicit CostMatrix(nb::handle array) : buffer_(array, false) {
    // np.ascontiguousarray gives at least one dimension; a missing second one
    // fails where its shape entry is read.
    if (buffer_.ndim() < 2) throw nb::index_error("tuple index out of range");
    n_ = buffer_.extent(0);
    m_ = buffer_.extent(1);
    if (buffer_.ndim() == 2) {
      values_ = buffer_.data<const double>();
      return;
    }
    copy_.resize(n_ * m_);
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t j = 0; j < m_; ++j) copy_[i * m_ + j] = float_item(array, nb::make_tuple(i, j));
    }
    values_ = copy_.data();
  }
  std::size_t rows() const { return n_; }
  std::size_t cols() const { return m_; }
  const double *values() const { return values_; }

 private:
  ArrayBuffer buffer_;
  std::size_t n_ = 0, m_ = 0;
  std::vector<double> copy_;
  const double *values_ = nullptr;
};

// The first `count` values float(arr[k]) of a vector input; longer inputs are cut.
class Marginal {
 public:
  Marginal(nb::handle array, std::size_t count) : buffer_(array, false) {
    if (buffer_.ndim() == 1 && buffer_.extent(0) >= count) {
      values_ = buffer_.data<const double>();
      return;
    }
    copy_.resize(count);
    for (std::size_t k = 0; k < count; ++k) copy_[k] = float_item(array, nb::int_(k));
    values_ = copy_.data();
  }
  const double *values() const { return values_; }

 private:
  ArrayBuffer buffer_;
  std::vector<double> copy_;
  const double *values_ = nullptr;
};

// np.empty(shape, dtype=np.<dtype>)
inline nb::object empty_array(nb::handle np, nb::handle shape, const char *dtype) {
  return np.attr("empty")(shape, nb::arg("dtype") = np.attr(dtype));
}

}  // namespace tavro::solvers
