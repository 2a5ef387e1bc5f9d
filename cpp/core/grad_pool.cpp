#include "core/grad_pool.hpp"

#include <cstring>
#include <stdexcept>

#include "core/numpy_io.hpp"

namespace tavro {

namespace {

// Runs of at least this many parts of one length are cut as the rows of a 2-d
// view: taking a row by index costs about half a slice of the whole array, and
// the view costs about as much as a few slices.
constexpr size_t kRowsPerBlock = 8;

// The part of the pool that is node k's array: its start and its length; false
// when node k gets no array.
bool part_of(const CompiledCircuit &g, size_t k, bool sums, size_t &start, size_t &length) {
  if (sums && g.kinds[k] == kSum) {
    start = g.child_off[k];
    length = g.child_off[k + 1] - start;
    return true;
  }
  if (!sums && g.kinds[k] == kInput) {
    start = g.leaf_pmf_off[k];
    length = static_cast<size_t>(g.leaf_card[k]);
    return true;
  }
  return false;
}

// The ids of the nodes that get an array, in flat order, and {id: None} over
// them: made once per compiled circuit. Each dictionary is a copy of the
// latter, filled without growing and without making its keys again.
void make_keys(const CompiledCircuit &g, bool sums) {
  const int which = sums ? 0 : 1;
  if (g.grad_keys[which].is_valid()) return;
  size_t count = 0, start, length;
  for (size_t k = 0; k < g.n_nodes; ++k) count += part_of(g, k, sums, start, length);
  nb::object keys = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  nb::dict key_dict;
  if (!keys.is_valid()) throw nb::python_error();
  for (size_t k = 0, r = 0; k < g.n_nodes; ++k) {
    if (!part_of(g, k, sums, start, length)) continue;
    PyObject *key = PyLong_FromUnsignedLong(g.node_ids[k]);
    if (!key) throw nb::python_error();
    PyTuple_SET_ITEM(keys.ptr(), static_cast<Py_ssize_t>(r++), key);
    if (PyDict_SetItem(key_dict.ptr(), key, Py_None) != 0) throw nb::python_error();
  }
  g.grad_keys[which] = std::move(keys);
  g.grad_key_dicts[which] = std::move(key_dict);
}

}  // namespace

nb::dict grad_dict_from_pool(const CompiledCircuit &g, const std::vector<double> &pool,
                             bool sums) {
  const size_t expected = sums ? g.children_flat.size() : g.leaf_pmf_flat.size();
  if (pool.size() != expected)
    throw std::logic_error("gradient pool does not match its compiled circuit");
  // The parts of the pool that become arrays, in flat order, copied back to
  // back, so that parts of one length in a row make a 2-d block.
  std::vector<size_t> starts, lengths;
  starts.reserve(g.n_nodes);
  lengths.reserve(g.n_nodes);
  size_t total = 0;
  for (size_t k = 0; k < g.n_nodes; ++k) {
    size_t start, length;
    if (!part_of(g, k, sums, start, length)) continue;
    starts.push_back(start);
    lengths.push_back(length);
    total += length;
  }
  double *data;
  nb::object whole = numpy_empty(total, data);
  for (size_t r = 0, at = 0; r < lengths.size(); at += lengths[r], ++r) {
    if (lengths[r] != 0) {
      std::memcpy(data + at, pool.data() + starts[r], lengths[r] * sizeof(double));
    }
  }
  make_keys(g, sums);
  const nb::object keys = g.grad_keys[sums ? 0 : 1];
  nb::dict out = nb::steal<nb::dict>(PyDict_Copy(g.grad_key_dicts[sums ? 0 : 1].ptr()));
  if (!out.is_valid()) throw nb::python_error();
  for (size_t r = 0, at = 0; r < lengths.size();) {
    const size_t length = lengths[r];
    size_t end = r + 1;
    while (end < lengths.size() && lengths[end] == length) ++end;
    const size_t rows = end - r;
    nb::object block;
    if (rows >= kRowsPerBlock) {
      block = whole[nb::slice(at, at + rows * length)].attr("reshape")(rows, length);
    }
    for (size_t i = 0; i < rows; ++i, at += length) {
      nb::object array = block.is_valid()
                             ? nb::steal(PySequence_GetItem(block.ptr(), static_cast<Py_ssize_t>(i)))
                             : whole[nb::slice(at, at + length)];
      if (!array.is_valid()) throw nb::python_error();
      PyObject *key = PyTuple_GET_ITEM(keys.ptr(), static_cast<Py_ssize_t>(r + i));
      if (PyDict_SetItem(out.ptr(), key, array.ptr()) != 0) throw nb::python_error();
    }
    r = end;
  }
  return out;
}

}  // namespace tavro
