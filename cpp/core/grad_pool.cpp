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

// {node id: None} over the nodes that get an array, in flat order: made once
// per compiled circuit, and copied for each dictionary, which is then filled
// without growing and without making its keys again.
nb::dict key_template(const CompiledCircuit &g, bool sums) {
  nb::object &keys = g.grad_keys[sums ? 0 : 1];
  if (!keys.is_valid()) {
    nb::dict fresh;
    size_t start, length;
    for (size_t k = 0; k < g.n_nodes; ++k) {
      if (!part_of(g, k, sums, start, length)) continue;
      nb::object key = nb::steal(PyLong_FromUnsignedLong(g.node_ids[k]));
      if (!key.is_valid() || PyDict_SetItem(fresh.ptr(), key.ptr(), Py_None) != 0)
        throw nb::python_error();
    }
    keys = std::move(fresh);
  }
  return nb::borrow<nb::dict>(keys);
}

}  // namespace

nb::dict grad_dict_from_pool(const CompiledCircuit &g, const std::vector<double> &pool,
                             bool sums) {
  const size_t expected = sums ? g.children_flat.size() : g.leaf_pmf_flat.size();
  if (pool.size() != expected)
    throw std::logic_error("gradient pool does not match its compiled circuit");
  // The nodes that get an array, in flat order, with their lengths; their
  // parts are copied back to back, so that parts of one length in a row make
  // a 2-d block.
  std::vector<uint32_t> nodes;
  std::vector<size_t> starts, lengths;
  size_t total = 0;
  for (size_t k = 0; k < g.n_nodes; ++k) {
    size_t start, length;
    if (!part_of(g, k, sums, start, length)) continue;
    nodes.push_back(static_cast<uint32_t>(k));
    starts.push_back(start);
    lengths.push_back(length);
    total += length;
  }
  double *data;
  nb::object whole = numpy_empty(total, data);
  for (size_t r = 0, at = 0; r < nodes.size(); at += lengths[r], ++r) {
    if (lengths[r] != 0) {
      std::memcpy(data + at, pool.data() + starts[r], lengths[r] * sizeof(double));
    }
  }
  const nb::dict keys = key_template(g, sums);
  nb::dict out = nb::steal<nb::dict>(PyDict_Copy(keys.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  Py_ssize_t next_key = 0;
  PyObject *key, *none;
  for (size_t r = 0, at = 0; r < nodes.size();) {
    const size_t length = lengths[r];
    size_t end = r + 1;
    while (end < nodes.size() && lengths[end] == length) ++end;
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
      // The template's keys come in the order of `nodes`.
      if (!PyDict_Next(keys.ptr(), &next_key, &key, &none))
        throw std::logic_error("gradient keys do not match their compiled circuit");
      if (PyDict_SetItem(out.ptr(), key, array.ptr()) != 0) throw nb::python_error();
    }
    r = end;
  }
  return out;
}

}  // namespace tavro
