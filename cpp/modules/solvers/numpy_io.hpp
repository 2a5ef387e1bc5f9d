// Array inputs and outputs of the solvers' Python functions.
//
// Inputs are converted with np.ascontiguousarray(x, dtype=np.float64) and read
// through the buffer protocol. Where a value cannot be read that way (a short
// vector, an input with extra dimensions) it is read the slow way, float(arr[k]),
// so that numpy raises its own error for it.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tavro::solvers {

namespace nb = nanobind;

// A buffer of an array, requested with the given buffer-protocol flags.
class ArrayBuffer {
 public:
  ArrayBuffer() = default;
  ArrayBuffer(nb::handle array, int flags) {
    if (!acquire(array, flags)) throw nb::python_error();
  }
  ~ArrayBuffer() { release(); }
  ArrayBuffer(const ArrayBuffer &) = delete;
  ArrayBuffer &operator=(const ArrayBuffer &) = delete;

  // False, with the exporter's error set, when the buffer is refused.
  bool acquire(nb::handle array, int flags) {
    release();
    held_ = PyObject_GetBuffer(array.ptr(), &view_, flags) == 0;
    return held_;
  }
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }

  const Py_buffer &view() const { return view_; }
  int ndim() const { return view_.ndim; }
  std::size_t extent(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
  template <class T>
  T *data() const { return static_cast<T *>(view_.buf); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// numpy as the solvers use it. Constructing it performs `import numpy`, which
// after the first import is a lookup in the interpreter's table of loaded
// modules. The few numpy objects used (functions, the ndarray type, the float64
// and int64 dtypes) are looked up once, at the first call, and kept.
class Numpy {
 public:
  Numpy() {
    static PyObject *const name = PyUnicode_InternFromString("numpy");
    if (!name) throw nb::python_error();
    PyObject *module = PyImport_GetModule(name);
    if (!module) {
      if (PyErr_Occurred()) throw nb::python_error();
      module = PyImport_Import(name);
      if (!module) throw nb::python_error();
    }
    nb::object owner = nb::steal(module);
    objects_ = &objects(module);
  }

  PyTypeObject *ndarray_type() const {
    return reinterpret_cast<PyTypeObject *>(objects_->ndarray);
  }

  // np.ascontiguousarray(obj, dtype=np.float64)
  nb::object ascontiguousarray(nb::handle obj) const {
    const nb::handle function(objects_->ascontiguousarray), float64(objects_->float64);
    return function(obj, nb::arg("dtype") = float64);
  }

  // np.empty(shape, dtype=np.float64) or np.empty(shape, dtype=np.int64).
  nb::object empty(nb::handle shape, bool integers) const {
    PyObject *args[2] = {shape.ptr(), integers ? objects_->int64 : objects_->float64};
    PyObject *array = PyObject_Vectorcall(objects_->empty, args, 2, nullptr);
    if (!array) throw nb::python_error();
    return nb::steal(array);
  }

 private:
  struct Objects {
    PyObject *ndarray, *ascontiguousarray, *empty, *float64, *int64;
  };

  static const Objects &objects(PyObject *module) {
    // Filled under the interpreter lock; nothing here runs Python code that
    // could let another thread in half-way, and a second filling would only
    // repeat the same lookups.
    static Objects found{};
    if (!found.int64) {
      nb::handle np(module);
      nb::object dtype = np.attr("dtype");
      Objects fresh;
      fresh.ndarray = nb::object(np.attr("ndarray")).release().ptr();
      fresh.ascontiguousarray = nb::object(np.attr("ascontiguousarray")).release().ptr();
      fresh.empty = nb::object(np.attr("empty")).release().ptr();
      fresh.float64 = dtype(np.attr("float64")).release().ptr();
      fresh.int64 = dtype(np.attr("int64")).release().ptr();
      found = fresh;
    }
    return found;
  }

  const Objects *objects_;
};

// A float64 input: np.ascontiguousarray(obj, dtype=np.float64), with its buffer.
class Float64Array {
 public:
  Float64Array(const Numpy &np, nb::handle obj) {
    // For a plain, aligned, C-contiguous float64 numpy array of at least one
    // dimension, np.ascontiguousarray returns the array itself: no call needed.
    if (Py_TYPE(obj.ptr()) == np.ndarray_type()) {
      if (buffer_.acquire(obj, PyBUF_ND | PyBUF_FORMAT)) {
        const Py_buffer &view = buffer_.view();
        if (view.ndim >= 1 && view.format && std::strcmp(view.format, "d") == 0 &&
            reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0) {
          array_ = nb::borrow(obj);
          return;
        }
        buffer_.release();
      } else {
        PyErr_Clear();  // not C-contiguous: converted below
      }
    }
    array_ = np.ascontiguousarray(obj);
    if (!buffer_.acquire(array_, PyBUF_ND)) throw nb::python_error();
  }
  nb::handle array() const { return array_; }
  const ArrayBuffer &buffer() const { return buffer_; }

 private:
  nb::object array_;
  ArrayBuffer buffer_;
};

// A freshly made output array's writable data.
template <class T>
class OutputBuffer {
 public:
  explicit OutputBuffer(nb::handle array) : buffer_(array, PyBUF_WRITABLE) {}
  T *data() const { return buffer_.data<T>(); }

 private:
  ArrayBuffer buffer_;
};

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
  explicit CostMatrix(const Float64Array &input) {
    const ArrayBuffer &buffer = input.buffer();
    // np.ascontiguousarray gives at least one dimension; a missing second one
    // fails where its shape entry is read.
    if (buffer.ndim() < 2) throw nb::index_error("tuple index out of range");
    n_ = buffer.extent(0);
    m_ = buffer.extent(1);
    if (buffer.ndim() == 2) {
      values_ = buffer.data<const double>();
      return;
    }
    const nb::handle array = input.array();
    // Grown value by value: the first value that cannot be read fails before
    // memory is taken for the rest (an empty input may have a huge first extent).
    for (std::size_t i = 0; i < n_; ++i) {
      for (std::size_t j = 0; j < m_; ++j) {
        copy_.push_back(float_item(array, nb::make_tuple(i, j)));
      }
    }
    values_ = copy_.data();
  }
  std::size_t rows() const { return n_; }
  std::size_t cols() const { return m_; }
  const double *values() const { return values_; }

 private:
  std::size_t n_ = 0, m_ = 0;
  std::vector<double> copy_;
  const double *values_ = nullptr;
};

// The first `count` values float(arr[k]) of a vector input; longer inputs are cut.
class Marginal {
 public:
  Marginal(const Float64Array &input, std::size_t count) {
    const ArrayBuffer &buffer = input.buffer();
    if (buffer.ndim() == 1 && buffer.extent(0) >= count) {
      values_ = buffer.data<const double>();
      return;
    }
    // Grown value by value, so that a short input fails at its first missing
    // index before memory is taken for `count` values.
    for (std::size_t k = 0; k < count; ++k) copy_.push_back(float_item(input.array(), nb::int_(k)));
    values_ = copy_.data();
  }
  const double *values() const { return values_; }

 private:
  std::vector<double> copy_;
  const double *values_ = nullptr;
};

}  // namespace tavro::solvers
