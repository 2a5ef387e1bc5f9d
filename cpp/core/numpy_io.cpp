/*
 * Makes numpy arrays with numpy's own functions and reaches their memory through the buffer
 * protocol. numpy_objects looks numpy's functions and dtypes up once and keeps them in a static
 * that every Numpy instance points at. The array makers call Numpy::empty, then take the data
 * pointer from a buffer they release at once, relying on the array to keep its memory.
 * writable_float64_data checks a caller's array for layout, element size, format and length before
 * handing out its data.
 */
#include "core/numpy_io.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavro {

namespace {

const Numpy::Objects &numpy_objects() {
  // Filled under the interpreter lock; nothing here runs Python code that could
  // let another thread in half-way, and a second filling would only repeat the
  // same lookups.
  static Numpy::Objects found{};
  // found is assigned whole only after every lookup succeeded, so an exception in a lookup leaves
  // int64 null and the next call tries again. The released references belong to the cache for the
  // rest of the process.
  if (!found.int64) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object dtype = np.attr("dtype");
    Numpy::Objects fresh;
    fresh.ndarray = nb::object(np.attr("ndarray")).release().ptr();
    fresh.ascontiguousarray = nb::object(np.attr("ascontiguousarray")).release().ptr();
    fresh.empty = nb::object(np.attr("empty")).release().ptr();
    fresh.float64 = dtype(np.attr("float64")).release().ptr();
    fresh.int64 = dtype(np.attr("int64")).release().ptr();
    found = fresh;
  }
  return found;
}

}  // namespace

Numpy::Numpy() : objects_(&numpy_objects()) {}

std::string shape_text(const ArrayBuffer &buffer) {
  std::string text = "(";
  for (int axis = 0; axis < buffer.ndim(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(buffer.extent(axis));
  }
  // A one-dimensional shape gets Python's trailing comma: extent 3 gives "(3,)", extents 2 and 3
  // give "(2, 3)".
  return text + (buffer.ndim() == 1 ? ",)" : ")");
}

nb::object numpy_empty(size_t count, double *&data) {
  nb::object array = Numpy().empty(nb::int_(count), false);
  data = nullptr;
  // With count 0 no buffer is requested and data stays null.
  if (count != 0) {
    // The array keeps the data after the buffer is released.
    data = ArrayBuffer(array, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS).data<double>();
  }
  return array;
}

nb::object numpy_empty_matrix(size_t rows, size_t cols, double *&data) {
  nb::object array = Numpy().empty(nb::make_tuple(rows, cols), false);
  data = ArrayBuffer(array, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS).data<double>();
  return array;
}

nb::object numpy_array_of(const double *values, size_t count) {
  double *data;
  nb::object array = numpy_empty(count, data);
  // Skipped for count 0, where data is null.
  if (count != 0) std::memcpy(data, values, count * sizeof(double));
  return array;
}

nb::object numpy_index_array(const std::vector<int> &indices) {
  // std::copy widens each int into the int64 elements.
  nb::object array = Numpy().empty(nb::int_(indices.size()), true);
  const OutputBuffer<std::int64_t> buffer(array);
  std::copy(indices.begin(), indices.end(), buffer.data());
  return array;
}

double *writable_float64_data(nb::handle array, size_t n) {
  Py_buffer view;
  if (PyObject_GetBuffer(array.ptr(), &view,
                         PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    // MemoryError is raised; any other refusal only means the array does not fit.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw nb::python_error();
    PyErr_Clear();  // not a writable contiguous buffer
    return nullptr;
  }
  // Native byte order, which '<' also names on a little-endian machine.
  const char *format = view.format ? view.format : "B";
  const bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  // Strips a native byte-order prefix, so "@d", "=d" and, on a little-endian machine, "<d" all
  // compare as "d"; ">d" keeps its prefix and is refused.
  if (*format == '@' || *format == '=' || (*format == '<' && little_endian)) ++format;
  const bool fits = view.ndim == 1 && view.itemsize == sizeof(double) &&
                    std::strcmp(format, "d") == 0 && static_cast<size_t>(view.shape[0]) == n;
  auto *data = static_cast<double *>(view.buf);
  // The pointer outlives the released view; it stays usable as long as the array is kept alive.
  PyBuffer_Release(&view);
  return fits ? data : nullptr;
}

}  // namespace tavro
