// tavro.queries._engine: base classes of the coupling contexts and tape entries.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include "core/capi.hpp"
#include "core/engine.hpp"
#include "core/gc_slots.hpp"
#include "core/runtime.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;

namespace {

// nb::find returns the existing Python wrapper of the node, and borrow takes a new reference, so
// the returned object owns one; a null pointer becomes None.
nb::object node_or_none(const CircuitNode *n) {
  if (!n) return nb::none();
  return nb::borrow(nb::find(n));
}

// The context keeps one gradient table per side (sum_grads[0] and sum_grads[1], likewise for
// cat_grads), so side indexes them and any other value is refused before the lookup.
int checked_side(int side) {
  if (side != 0 && side != 1) throw nb::value_error("side must be 0 or 1");
  return side;
}

// A view of an accumulator array, kept alive by the context.
nb::object grad_view(nb::handle ctx, double *data, size_t n) {
  // Passing ctx as the owner makes numpy hold a reference to the context for as long as the array
  // exists, so the accumulator memory stays valid after the caller drops the context.
  size_t shape[1] = {n};
  return nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<1>>(data, 1, shape, ctx));
}

}  // namespace

NB_MODULE(_engine, m) {
  // The core and the node, graph and grad modules are brought in before any binding here, since
  // these signatures use their types.
  attach_core();
  nb::module_::import_("tavro.nodes");
  nb::module_::import_("tavro._graph");
  nb::module_::import_("tavro.grad");
  m.doc() = "The pairwise coupling engine behind the pairwise circuit queries.";

  // A base of the query-specific entries; P and Q may be null, which the properties report as
  // None.
  nb::class_<TapeEntry>(m, "TapeEntry", "One recorded pair of a coupling context's tape.")
      .def_rw("side_P", &TapeEntry::side_P)
      .def_rw("side_Q", &TapeEntry::side_Q)
      .def_prop_ro("P", [](const TapeEntry &e) { return node_or_none(e.P); })
      .def_prop_ro("Q", [](const TapeEntry &e) { return node_or_none(e.Q); })
      .def("backward", &TapeEntry::backward, "ctx"_a, "g"_a,
           "Apply the entry's reverse rule with adjoint g.");

  // gc_slots lets Python's cycle collector reach the objects the context holds through its
  // traverse and clear hooks.
  nb::class_<CoupleContext>(m, "CoupleContext", "Memo, tape and gradients of one pairwise query.",
                            nb::type_slots(gc_slots<CoupleContext>))
      .def(nb::init<>())
      .def("memo_get", [](const CoupleContext &c, const CircuitNode *P, const CircuitNode *Q) -> nb::object {
        double v;
        // A missing pair gives None rather than a sentinel value, so any stored double, including
        // 0.0, reads back as a float.
        if (!c.memo_get(P, Q, v)) return nb::none();
        return nb::float_(v);
      }, "P"_a, "Q"_a)
      .def("memo_put", [](CoupleContext &c, const CircuitNode *P, const CircuitNode *Q, double value) {
        // Writes are refused while an evaluation runs, since it may be reading the same memo.
        c.busy.ensure_idle();
        c.memo_put(P, Q, value);
      }, "P"_a, "Q"_a, "value"_a)
      .def("lookup_pair_tape_idx", &CoupleContext::lookup_pair_tape_idx, "P"_a, "Q"_a)
      .def("sum_grad_arr", [](nb::handle self, int side, const CircuitNode *node, size_t n) {
        // self is taken as a handle so that it can become the owner of the returned array view.
        auto &c = nb::cast<CoupleContext &>(self);
        c.busy.ensure_idle();
        return grad_view(self, c.sum_grad_arr(checked_side(side), node, n), n);
      }, "side"_a, "node"_a, "n"_a)
      .def("cat_grad_arr", [](nb::handle self, int side, const CircuitNode *node, size_t n) {
        auto &c = nb::cast<CoupleContext &>(self);
        c.busy.ensure_idle();
        return grad_view(self, c.cat_grad_arr(checked_side(side), node, n), n);
      }, "side"_a, "node"_a, "n"_a)
      .def("run_backward", [](CoupleContext &c) {
        c.busy.ensure_idle();
        c.run_backward();
      })
      .def("reset_base", [](CoupleContext &c) {
        c.busy.ensure_idle();
        c.reset_base();
      })
      .def_rw("recording", &CoupleContext::recording)
      .def_prop_ro("tape_adjoints", [](const CoupleContext &c) { return c.tape_adjoints; })
      .def_prop_ro("tape_size", [](const CoupleContext &c) { return c.tape.size(); })
      .def_prop_ro("sum_grads0", [](const CoupleContext &c) { return c.sum_grads[0].to_dict(); })
      .def_prop_ro("cat_grads0", [](const CoupleContext &c) { return c.cat_grads[0].to_dict(); })
      .def_prop_ro("sum_grads1", [](const CoupleContext &c) { return c.sum_grads[1].to_dict(); })
      .def_prop_ro("cat_grads1", [](const CoupleContext &c) { return c.cat_grads[1].to_dict(); });

  // The address of kNoTapeIdx is exported through the C API for other extensions; the const_cast
  // is only to fit that table's pointer type.
  capi::export_entry(m, "NO_TAPE_IDX", const_cast<size_t *>(&kNoTapeIdx), kNoTapeIdxSig);
  // The same sentinel as a Python value, for comparing with lookup_pair_tape_idx results.
  m.attr("NO_TAPE_IDX") = NO_TAPE_IDX;
  capi::export_function(m, "match_prod_children", &match_prod_children, kMatchProdChildrenSig);
  m.def("match_prod_children", [](const ProductNode *P, const ProductNode *Q, nb::handle label) {
    std::vector<int> row, col;
    // row and col are filled by the shared routine and returned as two Python lists.
    match_prod_children(P, Q, row, col, label);
    return nb::make_tuple(row, col);
  }, "P"_a, "Q"_a, "label"_a, "Pair the children of two product nodes by scope: (row_ind, col_ind).");
  // The identity is the address of the Python object, so a freed node's identity can be reused by
  // a later one.
  m.def("obj_id", [](nb::handle node) { return reinterpret_cast<uintptr_t>(node.ptr()); }, "node"_a,
        "The identity of a node object (stable while it lives).");
}
