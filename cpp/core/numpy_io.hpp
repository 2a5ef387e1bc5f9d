// numpy arrays made and read by hand.
//
// nanobind's ndarray export and import allocate small records of their own, and
// when such an allocation fails under memory pressure nanobind ends the process
// ("Critical nanobind error: scoped_pymalloc(): could not allocate ...") or
// throws std::bad_cast. The helpers here make arrays with numpy itself
// (numpy.empty, numpy.ascontiguousarray) and reach their data through the
// buffer protocol, so that running out of memory raises MemoryError as any
// other Python allocation does.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api.hpp"

namespace tavro {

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

// The few numpy objects used here (functions, the ndarray type, the float64 and
// int64 dtypes). The first construction imports numpy and looks them up; they
// are kept for every later one.
class Numpy {
 public:
  TAVRO_API Numpy();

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

  struct Objects {
    PyObject *ndarray, *ascontiguousarray, *empty, *float64, *int64;
  };

 private:
  const Objects *objects_;
};

// A float64 input: np.ascontiguousarray(obj, dtype=np.float64), with its buffer.
// A plain, aligned, C-contiguous float64 array of at least one dimension is
// used as it is, without the call.
class TAVRO_API Float64Array {
 public:
  Float64Array(const Numpy &np, nb::handle obj) {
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

// The shape of an array as Python writes it: (3,) or (2, 3).
TAVRO_API std::string shape_text(const ArrayBuffer &buffer);

// A new 1-D float64 numpy array of `count` elements, left unset, and its data.
TAVRO_API nb::object numpy_empty(size_t count, double *&data);

// A new C-contiguous float64 numpy array of shape (rows, cols), left unset, and
// its data.
TAVRO_API nb::object numpy_empty_matrix(size_t rows, size_t cols, double *&data);

// A new 1-D float64 numpy array holding a copy of the values (numpy_empty).
TAVRO_API nb::object numpy_array_of(const double *values, size_t count);
inline nb::object numpy_array_of(const std::vector<double> &values) {
  return numpy_array_of(values.data(), values.size());
}

// A new 1-D int64 numpy array holding the indices.
TAVRO_API nb::object numpy_index_array(const std::vector<int> &indices);

// The data of `array` if it is a writable, C-contiguous, one-dimensional float64
// array of n elements (read through the buffer protocol), else nullptr. A
// MemoryError of the request is raised.
TAVRO_API double *writable_float64_data(nb::handle array, size_t n);

}  // namespace tavro
