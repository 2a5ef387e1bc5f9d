// tavro.queries.dru: the Wasserstein objective W_p^p between two compatible
// circuits, with subgradients for the second one.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include "core/compiled.hpp"
#include "core/engine.hpp"
#include "core/runtime.hpp"
#include "dru/context.hpp"
#include "dru/entry_points.hpp"
#include "dru/flat_context.hpp"
#include "dru/natives.hpp"
#include "dru/tape_entries.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;
using namespace tavro::dru;

namespace {

// Module docstring; the per-function docstrings follow it.
const char *const kModuleDoc =
    "Wasserstein objective W_p^p between two structurally compatible circuits.\n"
    "\n"
    "The objective is additive over pairs of nodes. A pair of leaves is coupled by\n"
    "the northwest-corner (monotone) plan of their tables on the integer line, at\n"
    "the cost given by the ground metric's cross-distance matrix. A pair of sum\n"
    "nodes solves a transportation problem (the built-in network simplex) between\n"
    "their weights, with the values of the child pairs as costs; its dual\n"
    "potentials are the subgradient with respect to the weights. A pair of product\n"
    "nodes adds the values of its children paired by scope.\n"
    "\n"
    "The value returned is the objective W_p^p, not its p-th root. Gradients are\n"
    "returned for the second circuit only.\n";

const char *const kDistanceDoc =
    "Wasserstein objective W_p^p between two compatible circuits.\n"
    "\n"
    "Args:\n"
    "    circuit1: first circuit (a Circuit or its root CircuitNode, or a\n"
    "        CompiledCircuit).\n"
    "    circuit2: second circuit, of the same form as circuit1.\n"
    "    metric_p: exponent of the default PNormMetric.\n"
    "    scale_factor: scale of the default PNormMetric.\n"
    "    metric: a GroundMetric to use instead of the default, or None.\n"
    "\n"
    "Returns:\n"
    "    The objective W_p^p as a float.";

const char *const kDistanceGradDoc =
    "Wasserstein objective W_p^p with subgradients with respect to circuit2.\n"
    "\n"
    "Args:\n"
    "    circuit1: first circuit (a Circuit or its root CircuitNode, or a\n"
    "        CompiledCircuit).\n"
    "    circuit2: second circuit, of the same form as circuit1; the one that\n"
    "        receives gradients.\n"
    "    metric_p: exponent of the default PNormMetric.\n"
    "    scale_factor: scale of the default PNormMetric.\n"
    "    metric: a GroundMetric to use instead of the default, or None.\n"
    "\n"
    "Returns:\n"
    "    (value, grads): the objective as a float and a GradBundle whose\n"
    "    sum_grads and cat_grads map node ids of circuit2 to subgradients over\n"
    "    a sum node's weights and a leaf's table.";

// Python-facing pair methods: the context keeps the two nodes alive while its
// memo and tape may point at them.
template <class Node, double (DRUContext::*Handler)(Node *, Node *, int, int)>
auto held_pair_method() {
  // The idle check comes before the scope because the scope itself sets the flag; once inside, any
  // call back into this context from Python code run by the evaluation is refused until the
  // handler returns.
  return [](DRUContext &ctx, Node *P, Node *Q, int sP, int sQ) {
    ctx.busy.ensure_idle();
    BusyFlag::Scope scope(ctx.busy);
    // Both nodes are pushed before the handler runs, so they stay held even when it throws,
    // because the memo or tape may already point at nodes reached from them.
    ctx.held_operands.push_back(nb::borrow(nb::find(P)));
    ctx.held_operands.push_back(nb::borrow(nb::find(Q)));
    return (ctx.*Handler)(P, Q, sP, sQ);
  };
}

// g0 and g1 are null until _solve_flat has compiled the operands, so every flat-index access goes
// through this check.
const CompiledCircuit &solved_circuit(const CompiledCircuit *g) {
  if (!g) throw nb::value_error("the context holds no compiled circuits (call _solve_flat first)");
  return *g;
}

void bind_tape_entries(nb::module_ &m) {
  // Entries are exposed read-only: the backward pass reads these vectors, so Python may inspect
  // but not change them.
  nb::class_<DRULeaf, TapeEntry>(m, "_DRULeaf", "A recorded leaf pair.")
      .def(nb::init<>())
      .def_ro("n", &DRULeaf::n)
      .def_ro("m", &DRULeaf::m)
      .def_ro("rows", &DRULeaf::rows)
      .def_ro("cols", &DRULeaf::cols)
      .def_ro("modes", &DRULeaf::modes)
      .def_ro("d_cross", &DRULeaf::d_cross);
  nb::class_<DRUSumSum, TapeEntry>(m, "_DRUSumSum", "A recorded sum pair.")
      .def(nb::init<>())
      .def_ro("n", &DRUSumSum::n)
      .def_ro("m", &DRUSumSum::m)
      .def_ro("w", &DRUSumSum::w)
      .def_ro("V", &DRUSumSum::V)
      .def_ro("pi", &DRUSumSum::pi)
      .def_ro("rho", &DRUSumSum::rho)
      .def_ro("child_idx", &DRUSumSum::child_idx);
  nb::class_<DRUProdProd, TapeEntry>(m, "_DRUProdProd", "A recorded product pair.")
      .def(nb::init<>())
      .def_ro("m", &DRUProdProd::m)
      .def_ro("row_ind", &DRUProdProd::row_ind)
      .def_ro("col_ind", &DRUProdProd::col_ind)
      .def_prop_ro("child_idx", [](const DRUProdProd &e) {
        // child_idx is rebuilt on each read from the matched pairs and their tape indices, over
        // row_ind.size() rows and m columns, rather than stored.
        return matched_pair_grid(e.row_ind.data(), e.col_ind.data(), e.pair_idx.data(),
                                 e.pair_idx.size(), e.row_ind.size(), e.m);
      });
}

void bind_contexts(nb::module_ &m) {
  // Deriving from CoupleContext gives Python the memo, tape and gradient methods bound in _engine.
  nb::class_<DRUContext, CoupleContext>(m, "DRUContext",
                                        "Pair recursion of W_p^p over object graphs.")
      .def(nb::init<>())
      .def_prop_rw("metric", [](const DRUContext &c) { return c.metric.object(); },
                   [](DRUContext &c, nb::handle metric) { c.metric.set(metric); },
                   nb::for_setter(nb::arg("metric").none()))
      .def("couple_value", held_pair_method<CircuitNode, &DRUContext::couple_value>(),
           "P"_a, "Q"_a, "sP"_a, "sQ"_a, "The memoised value of the pair (P, Q).")
      .def("_leaf", held_pair_method<FiniteDiscreteInputNode, &DRUContext::leaf>(),
           "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_sum_sum", held_pair_method<SumNode, &DRUContext::sum_sum>(),
           "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_prod_prod", held_pair_method<ProductNode, &DRUContext::prod_prod>(),
           "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def_prop_ro("tape_pairs", [](const DRUContext &c) {
        nb::list out;
        // Reads the id of both nodes of every entry, in tape order.
        for (const auto &e : c.tape) out.append(nb::make_tuple(e->P->id, e->Q->id));
        return out;
      }, "(P.id, Q.id) of every tape entry, in tape order.");

  // The flat variant indexes nodes by their positions in two compiled circuits instead of walking
  // object graphs.
  nb::class_<FlatDRUContext, CoupleContext>(m, "_FlatDRUContext",
                                            "W_p^p over two compiled circuits.")
      .def(nb::init<>())
      .def_prop_rw("metric", [](const FlatDRUContext &c) { return c.metric.object(); },
                   [](FlatDRUContext &c, nb::handle metric) { c.metric.set(metric); },
                   nb::for_setter(nb::arg("metric").none()))
      .def("_reset_flat", &FlatDRUContext::reset_flat)
      .def("_record_pair", [](FlatDRUContext &c, size_t i0, size_t i1) {
        c.busy.ensure_idle();
        // The indices are checked against the compiled circuits before the busy scope, so an
        // out-of-range index raises IndexError and leaves the context idle.
        if (i0 >= solved_circuit(c.g0).n_nodes || i1 >= solved_circuit(c.g1).n_nodes)
          throw nb::index_error("flat index out of range");
        // record_pair runs marked busy, so Python code it reaches cannot reset the flat tables
        // under it.
        BusyFlag::Scope scope(c.busy);
        return c.record_pair(i0, i1);
      }, "i0"_a, "i1"_a)
      .def("_solve_flat", [](FlatDRUContext &c, nb::handle c0, nb::handle c1) {
        return c.solve_flat(c0, c1);
      }, "c0"_a, "c1"_a)
      .def("solve_value", &FlatDRUContext::solve_value, "c0"_a, "c1"_a)
      .def("_solve_value_untaped", &FlatDRUContext::solve_value_untaped, "c0"_a, "c1"_a,
           "The value as solve_value gives it; under the built-in metric no tape is kept.")
      .def("solve_with_grad", &FlatDRUContext::solve_with_grad, "c0"_a, "c1"_a)
      .def("_grads_for", [](const FlatDRUContext &c, int sums) {
        // grads_for is const but still refused mid-evaluation, since the tables it reads may be
        // half written.
        c.busy.ensure_idle();
        return c.grads_for(sums);
      }, "sums"_a)
      .def("_tape_stats", [](const FlatDRUContext &c) {
        size_t cells = 0;
        // Only sum pairs contribute cells, rows times columns; a 3-by-4 sum pair adds 12, and leaf
        // and product pairs add none.
        for (const DRUEntry &e : c.etape)
          if (e.kind == kSumPair) cells += c.rows_of(e) * c.cols_of(e);
        nb::dict out;
        out["pairs"] = c.etape.size();
        out["sum_cells"] = cells;
        return out;
      }, "Sizes of the latest flat tape: its pairs and the cells of its sum pairs.")
      .def_prop_ro("tape_vals", [](const FlatDRUContext &c) { return c.tape_vals; })
      .def_prop_ro("tape_pairs", [](const FlatDRUContext &c) {
        nb::list out;
        for (const DRUEntry &e : c.etape)
          out.append(nb::make_tuple(c.g0->node_ids[e.p0], c.g1->node_ids[e.pQ]));
        return out;
      }, "(node id in g0, node id in g1) of every flat entry, in tape order.");
}

}  // namespace

NB_MODULE(dru, m) {
  attach_core();
  m.doc() = kModuleDoc;

  // _engine must be imported first: the tape entry and context classes bound next derive from
  // TapeEntry and CoupleContext, which it registers.
  nb::module_::import_("tavro.queries._engine");
  bind_tape_entries(m);
  bind_contexts(m);

  nb::module_ numpy = nb::module_::import_("numpy");
  nb::module_::import_("tavro.nodes");
  nb::module_::import_("tavro._graph");
  nb::module_::import_("tavro.grad");
  nb::module_::import_("tavro.metrics");

  // The natives are bound after the node, graph, grad and metrics modules are loaded.
  bind_natives();

  // numpy is kept as the module attribute np.
  m.attr("np") = numpy;
  // Both circuits accept None at the binding level, so the type check is left to check_operands
  // inside dru_distance.
  m.def("dru_distance", &dru_distance, "circuit1"_a.none(), "circuit2"_a.none(),
        "metric_p"_a = 1.0, "scale_factor"_a = 1.0, "metric"_a.none() = nb::none(),
        nb::sig("def dru_distance(circuit1, circuit2, double metric_p=1.0, "
                "double scale_factor=1.0, metric=None) -> double"),
        kDistanceDoc);
  // Takes the same arguments and defaults as dru_distance, so both query paths resolve the metric
  // the same way.
  m.def("dru_distance_and_grad", &dru_distance_and_grad, "circuit1"_a.none(),
        "circuit2"_a.none(), "metric_p"_a = 1.0, "scale_factor"_a = 1.0,
        "metric"_a.none() = nb::none(),
        nb::sig("def dru_distance_and_grad(circuit1, circuit2, double metric_p=1.0, "
                "double scale_factor=1.0, metric=None) -> tuple"),
        kDistanceGradDoc);
}
