// Array inputs and outputs of the solvers' Python functions.
//
// Inputs are converted with np.ascontiguousarray(x, dtype=np.float64) and read
// through the buffer protocol. A converted input of the wrong shape is refused
// with a ValueError that names the shapes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

// The shape of a converted input as Python writes it: (3,) or (2, 3).
inline std::string shape_text(const ArrayBuffer &buffer) {
  std::string text = "(";
  for (int axis = 0; axis < buffer.ndim(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(buffer.extent(axis));
  }
  return text + (buffer.ndim() == 1 ? ",)" : ")");
}

// The cost matrix: n = shape[0], m = shape[1]. Anything but two dimensions is
// refused; `solver` starts the message.
class CostMatrix {
 public:
  CostMatrix(const Float64Array &input, const char *solver) : buffer_(input.buffer()) {
    if (buffer_.ndim() != 2) {
      throw nb::value_error((std::string(solver) + ": cost2d must be two-dimensional, got shape " +
                             shape_text(buffer_))
                                .c_str());
    }
  }
  std::size_t rows() const { return buffer_.extent(0); }
  std::size_t cols() const { return buffer_.extent(1); }
  const double *values() const { return buffer_.data<const double>(); }
  const ArrayBuffer &buffer() const { return buffer_; }

 private:
  const ArrayBuffer &buffer_;
};

// A marginal of the transport problem: one-dimensional, one value per row
// (supply) or per column (demand) of the cost; anything else is refused.
class Marginal {
 public:
  Marginal(const Float64Array &input, const char *name, const CostMatrix &cost,
           std::size_t count) {
    const ArrayBuffer &buffer = input.buffer();
    if (buffer.ndim() != 1 || buffer.extent(0) != count) {
      throw nb::value_error(("transport: " + std::string(name) + " must have shape (" +
                             std::to_string(count) + ",) for cost2d of shape " +
                             shape_text(cost.buffer()) + ", got " + shape_text(buffer))
                                .c_str());
    }
    values_ = buffer.data<const double>();
  }
  const double *values() const { return values_; }

 private:
  const double *values_ = nullptr;
};

}  // namespace tavro::solvers
