// tavro.queries.expectation: E_Q[P(X)] and its logarithm between two compatible
// circuits, with exact gradients for both, over object graphs and compiled circuits.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "core/convert.hpp"
#include "core/lent_storage.hpp"
#include "core/operands.hpp"
#include "core/runtime.hpp"
#include "expectation/entry_points.hpp"
#include "expectation/exp_batch.hpp"
#include "expectation/flat_sweeps.hpp"
#include "expectation/linear.hpp"
#include "expectation/log_math.hpp"
#include "expectation/log_space.hpp"
#include "expectation/natives.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;
using namespace tavro::expectation;

namespace {

const char *const kModuleDoc =
    "Tractable inner-product queries between two compatible PCs.\n\n"
    "E_Q[P(X)] = sum_x P(x) * Q(x) (exp_query) and its logarithm with log-sum-exp\n"
    "stabilisation (log_exp_query), both with exact reverse-mode gradients for both\n"
    "circuits (exp_query_and_grad, log_exp_query_and_grad). The first operand defines P,\n"
    "the second Q.";

const char *const kExpQueryDoc =
    "Compute E_Q[P(X)] = sum_x P(x) * Q(x) for two compatible circuits.\n\n"
    "Args:\n"
    "    circuit1: Circuit, root CircuitNode or CompiledCircuit defining P.\n"
    "    circuit2: Circuit, root CircuitNode or CompiledCircuit defining Q (same form as circuit1).\n\n"
    "Returns:\n"
    "    float: the expectation.\n\n"
    "Raises:\n"
    "    ValueError: if the circuits have incompatible scopes or decompositions.";

const char *const kExpQueryAndGradDoc =
    "Compute E_Q[P(X)] and its gradients with respect to both circuits.\n\n"
    "Args:\n"
    "    circuit1: Circuit, root CircuitNode or CompiledCircuit defining P.\n"
    "    circuit2: Circuit, root CircuitNode or CompiledCircuit defining Q (same form as circuit1).\n\n"
    "Returns:\n"
    "    tuple: (value, grads1, grads2), the float E_Q[P(X)] and one GradBundle for\n"
    "    circuit1 and one for circuit2 (sum_grads: sum node id -> gradient over its\n"
    "    weights; cat_grads: leaf id -> gradient over its table).";

const char *const kLogExpQueryDoc =
    "Compute log E_Q[P(X)] with log-sum-exp stabilisation for two compatible circuits.\n\n"
    "Args:\n"
    "    circuit1: Circuit, root CircuitNode or CompiledCircuit defining P.\n"
    "    circuit2: Circuit, root CircuitNode or CompiledCircuit defining Q (same form as circuit1).\n\n"
    "Returns:\n"
    "    float: the logarithm of the expectation (-inf when it is zero).";

const char *const kLogExpQueryAndGradDoc =
    "Compute log E_Q[P(X)] and its gradients with respect to the raw weights and\n"
    "leaf probabilities of both circuits.\n\n"
    "Args:\n"
    "    circuit1: Circuit, root CircuitNode or CompiledCircuit defining P.\n"
    "    circuit2: Circuit, root CircuitNode or CompiledCircuit defining Q (same form as circuit1).\n\n"
    "Returns:\n"
    "    tuple: (value, grads1, grads2), the float log E_Q[P(X)] and one GradBundle for\n"
    "    circuit1 and one for circuit2.";

// Classes of the sibling modules this module relies on; the import fails when
// one is missing or is not a class.
void check_sibling_classes(const char *module_name, std::initializer_list<const char *> names) {
  // Importing here also fails this module's import when the sibling module itself cannot be
  // imported.
  nb::module_ module = nb::module_::import_(module_name);
  for (const char *name : names) {
    // A missing attribute yields None, which fails the class check below, so an absent name and a
    // non-class name raise the same ImportError.
    nb::object cls = nb::getattr(module, name, nb::none());
    if (!PyType_Check(cls.ptr())) {
      std::string msg = std::string(module_name) + "." + name + " is not a class";
      PyErr_SetString(PyExc_ImportError, msg.c_str());
      throw nb::python_error();
    }
  }
}

// ---- Object-graph classes -------------------------------------------------------

void bind_linear(nb::module_ &m) {
  // These tape entry classes derive from TapeEntry, whose binding comes from
  // tavro.queries._engine. Their fields are exposed read-only.
  nb::class_<ExpLeaf, TapeEntry>(m, "_ExpLeaf", "Tape entry of a leaf pair (linear space).")
      .def(nb::init<>())
      .def_ro("n", &ExpLeaf::n);
  nb::class_<ExpSumSum, TapeEntry>(m, "_ExpSumSum", "Tape entry of a sum pair (linear space).")
      .def(nb::init<>())
      .def_ro("n", &ExpSumSum::n)
      .def_ro("m", &ExpSumSum::m)
      .def_ro("V", &ExpSumSum::V)
      .def_ro("theta", &ExpSumSum::theta)
      .def_ro("phi", &ExpSumSum::phi)
      .def_ro("child_idx", &ExpSumSum::child_idx);
  // The linear-space product entry keeps both n and m and its child values, unlike the log-space
  // one below.
  nb::class_<ExpProdProd, TapeEntry>(m, "_ExpProdProd", "Tape entry of a product pair (linear space).")
      .def(nb::init<>())
      .def_ro("n", &ExpProdProd::n)
      .def_ro("m", &ExpProdProd::m)
      .def_ro("child_vals", &ExpProdProd::child_vals)
      .def_ro("row_ind", &ExpProdProd::row_ind)
      .def_ro("col_ind", &ExpProdProd::col_ind)
      .def_prop_ro("child_idx", [](const ExpProdProd &e) {
        // child_idx is not stored. Each read builds it anew from the matched rows, the columns and
        // the child pairs' tape indices, over the entry's n x m shape.
        return matched_pair_grid(e.row_ind.data(), e.col_ind.data(), e.pair_idx.data(),
                                 e.pair_idx.size(), e.n, e.m);
      });
  // ExpectationContext derives from the engine's CoupleContext. Its four coupling methods take the
  // same P, Q, sP, sQ keywords as those of the log-space context below.
  nb::class_<ExpectationContext, CoupleContext>(m, "ExpectationContext",
                                                "Coupling context of E_Q[P(X)] over object graphs.")
      .def(nb::init<>())
      .def("couple_value", claimed(&ExpectationContext::couple_value), "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_leaf", claimed(&ExpectationContext::leaf), "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_sum_sum", claimed(&ExpectationContext::sum_sum), "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_prod_prod", claimed(&ExpectationContext::prod_prod), "P"_a, "Q"_a, "sP"_a, "sQ"_a);
}

void bind_log_space(nb::module_ &m) {
  nb::class_<LogExpLeaf, TapeEntry>(m, "_LogExpLeaf", "Tape entry of a leaf pair (log space).")
      .def(nb::init<>())
      .def_ro("n", &LogExpLeaf::n)
      .def_ro("ell", &LogExpLeaf::ell);
  nb::class_<LogExpSumSum, TapeEntry>(m, "_LogExpSumSum", "Tape entry of a sum pair (log space).")
      .def(nb::init<>())
      .def_ro("n", &LogExpSumSum::n)
      .def_ro("m", &LogExpSumSum::m)
      .def_ro("V", &LogExpSumSum::V)
      .def_ro("log_theta", &LogExpSumSum::log_theta)
      .def_ro("log_phi", &LogExpSumSum::log_phi)
      .def_ro("child_idx", &LogExpSumSum::child_idx)
      .def_ro("ell", &LogExpSumSum::ell);
  nb::class_<LogExpProdProd, TapeEntry>(m, "_LogExpProdProd", "Tape entry of a product pair (log space).")
      .def(nb::init<>())
      .def_ro("m", &LogExpProdProd::m)
      .def_ro("row_ind", &LogExpProdProd::row_ind)
      .def_ro("col_ind", &LogExpProdProd::col_ind)
      .def_prop_ro("child_idx", [](const LogExpProdProd &e) {
        // This entry keeps no n, so the number of grid rows is taken as the number of matched
        // rows.
        return matched_pair_grid(e.row_ind.data(), e.col_ind.data(), e.pair_idx.data(),
                                 e.pair_idx.size(), e.row_ind.size(), e.m);
      });
  nb::class_<LogExpectationContext, CoupleContext>(
      m, "LogExpectationContext", "Coupling context of log E_Q[P(X)] over object graphs.")
      .def(nb::init<>())
      .def("couple_value", claimed(&LogExpectationContext::couple_value), "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_leaf", claimed(&LogExpectationContext::leaf), "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_sum_sum", claimed(&LogExpectationContext::sum_sum), "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_prod_prod", claimed(&LogExpectationContext::prod_prod), "P"_a, "Q"_a, "sP"_a, "sQ"_a);
}

// ---- Flat classes ---------------------------------------------------------------

void require_circuits(const FlatExpBase &ctx) {
  // The accessors guarded by this check need the circuits that _solve_flat stores in the context.
  if (!ctx.has_circuits())
    throw std::runtime_error("this flat context holds no circuits; run _solve_flat first");
}

// The flat entry at tape index t as a dict, with its vectors laid out in full:
// a product pair's child_idx as n x m cells, NO_TAPE_IDX except at the matched
// cell of each row; V and child_vals (linear space) from the values of the
// child pairs.
nb::dict entry_dict(const FlatExpBase &ctx, size_t t) {
  const FlatTape &tape = ctx.etape;
  // The index is checked before any pooled vector is read at the entry's offsets.
  if (t >= tape.size()) throw nb::index_error("flat tape index out of range");
  const ExpEntry &e = tape.entries[t];
  // An entry's child indices sit in the shared pool from child_at onward: n * m of them for a sum
  // pair, and n (one per matched row) for a product pair.
  const TapeIdx *child = tape.child_idx.data() + e.child_at;
  std::vector<size_t> child_idx;
  std::vector<int> rows, cols;
  std::vector<double> V, child_vals;
  if (e.kind == kSumPair) {
    child_idx.assign(child, child + e.n * e.m);
    // V holds the value of each child pair in the same row-major order, read from the tape values
    // by tape index.
    for (size_t c : child_idx) V.push_back(ctx.tape_vals[c]);
  } else if (e.kind == kProdPair) {
    // A product pair's matching is n consecutive entries of row_ind and col_ind, starting at
    // match_at.
    rows.assign(tape.row_ind.begin() + e.match_at, tape.row_ind.begin() + e.match_at + e.n);
    cols.assign(tape.col_ind.begin() + e.match_at, tape.col_ind.begin() + e.match_at + e.n);
    // Cells without a match keep no_tape_idx(). For example, n = 2 and m = 3 with rows {0,1} and
    // cols {2,0} fill cells 2 and 3 and leave the other four at no_tape_idx().
    child_idx.assign(e.n * e.m, no_tape_idx());
    for (size_t r = 0; r < e.n; ++r) {
      child_idx[static_cast<size_t>(rows[r]) * e.m + static_cast<size_t>(cols[r])] = child[r];
      // child_vals is filled only in linear space (log_space == 0); in log space it stays empty.
      if (ctx.log_space == 0) child_vals.push_back(ctx.tape_vals[child[r]]);
    }
  }
  // Leaf pairs take neither branch, so their V, child_idx, row_ind, col_ind and child_vals come
  // back as empty lists.
  nb::dict d;
  d["kind"] = e.kind;
  d["pP"] = e.pP;
  d["pQ"] = e.pQ;
  d["n"] = e.n;
  d["m"] = e.m;
  d["ell"] = e.ell;
  d["V"] = nb::cast(V);
  d["child_idx"] = nb::cast(child_idx);
  d["row_ind"] = nb::cast(rows);
  d["col_ind"] = nb::cast(cols);
  d["child_vals"] = nb::cast(child_vals);
  return d;
}

// Sizes of the flat tape, for benchmarks: pair counts by kind, the cells of the
// sum pairs, the bytes held by the tape (entries, their pooled vectors, values
// and adjoints) and by the pair index.
nb::dict tape_stats(const FlatExpBase &ctx) {
  const FlatTape &tape = ctx.etape;
  // counts is indexed 0 for leaf pairs, 1 for sum pairs and 2 for every other kind, which is
  // counted as a product pair.
  size_t counts[3] = {0, 0, 0}, cells = 0;
  for (const ExpEntry &e : tape.entries) {
    counts[e.kind == kLeafPair ? 0 : e.kind == kSumPair ? 1 : 2] += 1;
    if (e.kind == kSumPair) cells += e.n * e.m;
  }
  nb::dict d;
  // pairs counts every entry, so it equals the sum of the three kind counts.
  d["pairs"] = tape.size();
  d["leaf_pairs"] = counts[0];
  d["sum_pairs"] = counts[1];
  d["prod_pairs"] = counts[2];
  d["sum_cells"] = cells;
  // stored_cells is the length of the pooled child-index vector, which also serves product pairs,
  // so it can differ from sum_cells.
  d["stored_cells"] = tape.child_idx.size();
  d["tape_bytes"] = capacity_bytes(tape.entries) + capacity_bytes(tape.child_idx) +
                    capacity_bytes(tape.row_ind) + capacity_bytes(tape.col_ind) +
                    capacity_bytes(ctx.tape_vals) + capacity_bytes(ctx.tape_adjoints);
  // map_bytes is reported apart from tape_bytes, as the size of the pair index.
  d["map_bytes"] = ctx.flat_pair_to_tape.bytes();
  return d;
}

void bind_flat(nb::module_ &m) {
  // _FlatExpBase derives from CoupleContext and can be constructed. Its tape accessors are shared
  // by both flat contexts bound below.
  nb::class_<FlatExpBase, CoupleContext>(m, "_FlatExpBase",
                                         "Flat pair tape of the expectation queries on compiled circuits.")
      .def(nb::init<>())
      .def("_reset_flat", [](FlatExpBase &c) {
        // Each of these wrappers holds the context's busy flag for the whole call through a scoped
        // claim.
        BusyFlag::Claim claim(c.busy);
        c._reset_flat();
      })
      .def("_record_pair", [](FlatExpBase &c, size_t i0, size_t i1) {
        BusyFlag::Claim claim(c.busy);
        require_circuits(c);
        // Indices are checked against each circuit's node count before the pair is recorded: i0
        // against circuit 0 and i1 against circuit 1.
        if (i0 >= c.circuit(0).n_nodes || i1 >= c.circuit(1).n_nodes)
          throw nb::index_error("flat index out of range");
        return c._record_pair(i0, i1);
      }, "i0"_a, "i1"_a)
      .def("_solve_flat", [](FlatExpBase &c, nb::handle c0, nb::handle c1, int log_space) {
        return c._solve_flat(c0, c1, log_space);
      }, "c0"_a, "c1"_a, "log_space"_a)
      .def("_solve_with_grad_flat", &FlatExpBase::_solve_with_grad_flat, "c0"_a, "c1"_a,
           "log_space"_a)
      .def("_materialize", [](FlatExpBase &c, double value) {
        // _materialize also needs the circuits; they are checked after the claim is taken.
        BusyFlag::Claim claim(c.busy);
        require_circuits(c);
        return c._materialize(value);
      }, "value"_a)
      .def("_grads_for", [](const FlatExpBase &, nb::handle circuit, nb::handle pool, int sums) {
        // _grads_for does not use the context. It checks that the pool matches the circuit: one
        // value per children_flat entry when sums is nonzero, otherwise one per leaf_pmf_flat
        // entry. For example, a circuit with 12 children_flat entries and sums = 1 needs exactly
        // 12 values.
        const CompiledCircuit &g = compiled_of(circuit);
        std::vector<double> values = as_float_vector(pool, "pool");
        size_t need = sums ? g.children_flat.size() : g.leaf_pmf_flat.size();
        if (values.size() != need)
          throw nb::value_error(("pool must have " + std::to_string(need) + " entries").c_str());
        return FlatExpBase::_grads_for(g, values, sums != 0);
      }, "g"_a, "pool"_a, "sums"_a)
      .def_prop_ro("g0", [](const FlatExpBase &c) { return c.g0; })
      .def_prop_ro("g1", [](const FlatExpBase &c) { return c.g1; })
      .def_ro("log_space", &FlatExpBase::log_space)
      .def_prop_ro("n_entries", [](const FlatExpBase &c) { return c.etape.size(); })
      .def_prop_ro("tape_vals", [](const FlatExpBase &c) { return c.tape_vals; })
      .def("_entry", &entry_dict, "t"_a, "The flat entry at tape index t, as a dict.")
      .def("_tape_stats", &tape_stats, "Sizes of the flat tape.");

  // Both flat contexts add solve_value and solve_with_grad on top of the shared FlatExpBase.
  nb::class_<FlatExpectationContext, FlatExpBase>(m, "_FlatExpectationContext",
                                                  "E_Q[P(X)] on two CompiledCircuits.")
      .def(nb::init<>())
      .def("solve_value", [](FlatExpectationContext &c, nb::handle c0, nb::handle c1) {
        return c.solve_value(c0, c1);
      }, "c0"_a, "c1"_a)
      .def("solve_with_grad", &FlatExpectationContext::solve_with_grad, "c0"_a, "c1"_a);
  nb::class_<FlatLogExpectationContext, FlatExpBase>(m, "_FlatLogExpectationContext",
                                                     "log E_Q[P(X)] on two CompiledCircuits.")
      .def(nb::init<>())
      .def("solve_value", [](FlatLogExpectationContext &c, nb::handle c0, nb::handle c1) {
        return c.solve_value(c0, c1);
      }, "c0"_a, "c1"_a)
      .def("solve_with_grad", &FlatLogExpectationContext::solve_with_grad, "c0"_a, "c1"_a);
}

}  // namespace

NB_MODULE(expectation, m) {
  attach_core();
  m.doc() = kModuleDoc;

  // Own classes, on the base classes bound by the engine module.
  nb::module_::import_("tavro.queries._engine");
  // tavro.queries._engine was imported just above so that TapeEntry and CoupleContext are
  // registered before these classes derive from them; nanobind needs a base class bound before its
  // subclasses.
  bind_linear(m);
  bind_log_space(m);
  bind_flat(m);

  // numpy, then the sibling classes.
  nb::module_ numpy = nb::module_::import_("numpy");
  // Each check raises ImportError at the first missing or non-class name, which fails this
  // module's import.
  check_sibling_classes("tavro.nodes",
                        {"RandomState", "Evidence", "CircuitNode", "InternalNode", "SumNode",
                         "ProductNode", "InputNode", "FiniteDiscreteInputNode",
                         "CategoricalInputNode", "BernoulliInputNode", "IndicatorInputNode",
                         "LiteralInputNode", "DiscreteLogisticInputNode"});
  check_sibling_classes("tavro._graph", {"CompiledCircuit"});
  check_sibling_classes("tavro.grad", {"GradBundle"});

  // Native variables and functions, through the export tables.
  bind_natives();

  m.attr("np") = numpy;
  // .none() lets None through to the entry points instead of nanobind rejecting it, so the entry
  // points handle None themselves. nb::sig fixes the Python signature that is shown.
  m.def("exp_query", &exp_query, "circuit1"_a.none(), "circuit2"_a.none(),
        nb::sig("def exp_query(circuit1, circuit2) -> double"), kExpQueryDoc);
  m.def("exp_query_and_grad", &exp_query_and_grad, "circuit1"_a.none(), "circuit2"_a.none(),
        nb::sig("def exp_query_and_grad(circuit1, circuit2) -> tuple"), kExpQueryAndGradDoc);
  m.def("log_exp_query", &log_exp_query, "circuit1"_a.none(), "circuit2"_a.none(),
        nb::sig("def log_exp_query(circuit1, circuit2) -> double"), kLogExpQueryDoc);
  m.def("log_exp_query_and_grad", &log_exp_query_and_grad, "circuit1"_a.none(), "circuit2"_a.none(),
        nb::sig("def log_exp_query_and_grad(circuit1, circuit2) -> tuple"),
        kLogExpQueryAndGradDoc);

  // _safe_log, _finite_logsumexp and _exp_many expose the log-space helpers to Python directly.
  m.def("_safe_log", &safe_log_of, "x"_a, "log x for x > 0, otherwise -inf (NaN included).");
  m.def("_finite_logsumexp", [](nb::handle terms) {
    std::vector<double> t = as_float_vector(terms, "terms");
    // Terms are read through an index callback. An empty list has no finite term and gives -inf.
    return finite_logsumexp(t.size(), [&](size_t k) { return t[k]; });
  }, "terms"_a, "Log-sum-exp over the finite terms; -inf when none is finite.");
  m.def("_exp_many", [](nb::handle values) {
    std::vector<double> x = as_float_vector(values, "values");
    // exp_batch writes in place over the converted copy, which is then returned. The Python object
    // passed in is not written.
    exp_batch(x.data(), x.data(), x.size());
    return x;
  }, "values"_a, "exp of each value, as the log-space sweeps take it (bit for bit math.exp).");
}
