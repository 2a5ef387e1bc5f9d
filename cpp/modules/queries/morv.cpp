// tavro.queries.morv: the Gromov-Wasserstein cross-term of two circuits.
//
// Start-up: the tape entry classes on TapeEntry, MORVContext on CoupleContext,
// numpy, the sibling classes, the native functions of the solver modules (through
// their export tables), then the three Python functions.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <initializer_list>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>

#include "core/grad.hpp"
#include "core/metric_arg.hpp"
#include "core/numpy_io.hpp"
#include "core/runtime.hpp"
#include "modules/queries/morv/context.hpp"
#include "modules/queries/morv/docstrings.hpp"
#include "modules/queries/morv/entry_points.hpp"
#include "modules/queries/morv/natives.hpp"
#include "modules/queries/morv/tape_entries.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tavro;
using namespace tavro::morv;

namespace {

// Casts the Python handle to the bound context by reference; nb::cast raises if self is not a
// MORVContext.
MORVContext &ctx_of(nb::handle self) { return nb::cast<MORVContext &>(self); }

// Methods that evaluate or reset the context run one at a time:
// Python code that an evaluation runs (a metric's override), or another thread
// while it has released the interpreter lock, would otherwise reset or refill
// the caches, memo and tapes it is reading (RuntimeError instead).
template <class Fn>
auto exclusive(MORVContext &ctx, Fn &&fn) {
  // The claim lives until fn returns or throws, so it covers the whole evaluation, including any
  // Python code that the evaluation calls. The value of fn passes through unchanged, and a void fn
  // makes exclusive return void.
  BusyFlag::Claim claim(ctx.busy);
  return fn();
}

// Methods called from Python store raw node pointers (per-node maps, tape
// entries); the context keeps those nodes alive until its next reset.
template <class... Nodes>
void hold(MORVContext &ctx, const Nodes *...nodes) {
  (ctx.held_nodes.push_back(nb::borrow(nb::find(nodes))), ...);
}

// Pair t of the flat tape as a dict, for inspection: every field the reverse
// rule of its kind reads, looked up and made again as the rule does it (child
// tape indices, expected distances, weights, a leaf pair's plan); the fields
// of other kinds as 0 and empty lists.
nb::dict record_dict(const FlatValuation &v, size_t t) {
  // Each tape pair names a side and a flat position for each of its nodes. The sides index v.side,
  // so sa and sb pick the FlatSide arrays that a and b index.
  const FlatPair &pair = v.tape[t];
  const int kind = v.kind(pair);
  const int sa = pair.side_P(), sb = pair.side_Q();
  const size_t a = pair.posP(), b = pair.posQ();
  const FlatSide &P = v.side[sa], &Q = v.side[sb];
  // A and B hold the flat positions of the two nodes' children; each kind below reads only as many
  // as it sets n and m to, and the leaf case reads none.
  const uint32_t *A = P.child(a), *B = Q.child(b);
  auto list = [](const auto *first, size_t count) {
    nb::list out;
    for (size_t k = 0; k < count; ++k) out.append(first[k]);
    return out;
  };
  // Expected distances of the given children, read from the side's ed array by flat position.
  auto eds = [](const FlatSide &side, const uint32_t *kids, size_t count) {
    nb::list out;
    for (size_t k = 0; k < count; ++k) out.append(side.ed[kids[k]]);
    return out;
  };
  // v.number gives the index into v.vals of the pair formed by child kids[k] on `side` and node
  // `other` on the far side, as pair_values shows. numbers lists those indices; pair_values lists
  // the values stored there.
  auto numbers = [&v](const uint32_t *kids, int side, size_t other, size_t count) {
    nb::list out;
    for (size_t k = 0; k < count; ++k) out.append(size_t(v.number(kids[k], side, other)));
    return out;
  };
  auto pair_values = [&v](const uint32_t *kids, int side, size_t other, size_t count) {
    nb::list out;
    for (size_t k = 0; k < count; ++k) out.append(v.vals[v.number(kids[k], side, other)]);
    return out;
  };
  nb::dict d;
  d["kind"] = kind;
  d["side_P"] = sa;
  d["side_Q"] = sb;
  d["posP"] = a;
  d["posQ"] = b;
  // n and m stay 0 for kinds that do not set them. best_idx, max_winner and po_d_q stay 0 except
  // in the kinds that report a choice or a far expected distance.
  size_t n = 0, m = 0, best_idx = 0;
  int max_winner = 0;
  double po_d_q = 0.0;
  // Every list key is preset to empty and the scalar keys are written after the switch. Each dict
  // therefore has the same keys whatever its kind, and a kind leaves untouched the fields it does
  // not read.
  for (const char *name : {"rows", "cols", "modes", "vals", "w", "pi", "rho", "V", "theta",
                           "child_idx", "d_p", "d_q", "pchild_pos", "qchild_pos", "row_ind",
                           "col_ind", "po_d_p", "po_child_idx", "po_pchild_pos"})
    d[name] = nb::list();
  switch (kind) {
    case kLeafPair: {
      // A leaf pair's plan is not read from the tape: nw_plan recomputes it from the two pmf
      // tables, filling rows, cols, vals and modes, with n and m the table lengths.
      const std::vector<double> &p = *P.pmf[a], &q = *Q.pmf[b];
      n = p.size();
      m = q.size();
      std::vector<int> rows, cols, modes;
      std::vector<double> vals;
      natives().nw_plan(p, q, n, m, rows, cols, vals, modes);
      d["rows"] = list(rows.data(), rows.size());
      d["cols"] = list(cols.data(), cols.size());
      d["modes"] = list(modes.data(), modes.size());
      d["vals"] = list(vals.data(), vals.size());
      break;
    }
    case kSumPair: {
      n = P.children(a);
      m = Q.children(b);
      // The choice's arg selects this pair's block in the plan pool, laid out as w (n*m,
      // row-major), then pi (n), then rho (m). For n = 2 and m = 3, w is w[0..5], pi is w[6..7]
      // and rho is w[8..10].
      const double *w = v.tape.plans(v.tape.choice_of(t).arg);
      d["w"] = list(w, n * m);
      d["pi"] = list(w + n * m, n);
      d["rho"] = list(w + n * m + n, m);
      nb::list child_idx;
      // child_idx is the n*m grid of pair indices: row i for P's child i, column j for Q's child
      // j.
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) child_idx.append(size_t(v.number(A[i], sa, B[j])));
      d["child_idx"] = child_idx;
      break;
    }
    case kProdPair: {
      n = P.children(a);
      m = Q.children(b);
      // The match block starts with its length k, followed by k row indices and then k column
      // indices. For example, [2, 0, 1, 1, 0] gives row_ind [0, 1] and col_ind [1, 0].
      const int *match = v.tape.matches(v.tape.choice_of(t).arg);
      d["row_ind"] = list(match + 1, size_t(match[0]));
      d["col_ind"] = list(match + 1 + match[0], size_t(match[0]));
      d["d_p"] = eds(P, A, n);
      d["d_q"] = eds(Q, B, m);
      d["pchild_pos"] = list(A, n);
      d["qchild_pos"] = list(B, m);
      // As for sum pairs, every child combination is listed here, not only the matched ones.
      nb::list child_idx;
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < m; ++j) child_idx.append(size_t(v.number(A[i], sa, B[j])));
      d["child_idx"] = child_idx;
      break;
    }
    // Sum node P with the node at b: each child of P is paired with that node itself, so b is the
    // far node in every pair index.
    case kSumOtherPair:
      n = P.children(a);
      d["theta"] = list(P.weight(a), n);
      d["V"] = pair_values(A, sa, b, n);
      d["child_idx"] = numbers(A, sa, b, n);
      break;
    // Product node P with the node at b: the choice's arg is reported as best_idx, and Q's own
    // expected distance as po_d_q.
    case kProdOtherPair:
      n = P.children(a);
      best_idx = v.tape.choice_of(t).arg;
      po_d_q = Q.ed[b];
      d["d_p"] = eds(P, A, n);
      d["child_idx"] = numbers(A, sa, b, n);
      d["pchild_pos"] = list(A, n);
      break;
    // Both halves of the sum-product rule are listed here. The sum half pairs P's children with Q
    // at b; the product half (po_ fields) pairs Q's children with P at a. The choice's winner is
    // reported as max_winner, and po_d_q takes P's expected distance.
    default:  // sum node P, product node Q
      n = P.children(a);
      m = Q.children(b);
      best_idx = v.tape.choice_of(t).arg;
      max_winner = int(v.tape.choice_of(t).winner);
      po_d_q = P.ed[a];
      d["theta"] = list(P.weight(a), n);
      d["V"] = pair_values(A, sa, b, n);
      d["child_idx"] = numbers(A, sa, b, n);
      d["po_d_p"] = eds(Q, B, m);
      d["po_child_idx"] = numbers(B, sb, a, m);
      d["po_pchild_pos"] = list(B, m);
      break;
  }
  d["n"] = n;
  d["m"] = m;
  d["po_d_q"] = po_d_q;
  d["best_idx"] = best_idx;
  d["max_winner"] = max_winner;
  return d;
}

// Registers the tape entry classes as read-only views of their records, each a subclass of
// TapeEntry in Python as well as in C++.
void bind_tape_entries(nb::module_ &m) {
  nb::class_<LeafEntry, TapeEntry>(m, "_MORVLeaf", "Record of a leaf pair.")
      .def_ro("n", &LeafEntry::n)
      .def_ro("m", &LeafEntry::m)
      .def_ro("p_scope", &LeafEntry::p_scope)
      .def_ro("q_scope", &LeafEntry::q_scope)
      .def_ro("rows", &LeafEntry::rows)
      .def_ro("cols", &LeafEntry::cols)
      .def_ro("vals", &LeafEntry::vals)
      .def_ro("modes", &LeafEntry::modes);
  nb::class_<SumSumEntry, TapeEntry>(m, "_MORVSumSum", "Record of a pair of sum nodes.")
      .def_ro("n", &SumSumEntry::n)
      .def_ro("m", &SumSumEntry::m)
      .def_ro("w", &SumSumEntry::w)
      .def_ro("pi", &SumSumEntry::pi)
      .def_ro("rho", &SumSumEntry::rho)
      .def_ro("child_idx", &SumSumEntry::child_idx);
  nb::class_<ProdProdEntry, TapeEntry>(m, "_MORVProdProd", "Record of a pair of product nodes.")
      .def_ro("n", &ProdProdEntry::n)
      .def_ro("m", &ProdProdEntry::m)
      .def_ro("d_p", &ProdProdEntry::d_p)
      .def_ro("d_q", &ProdProdEntry::d_q)
      .def_ro("p_children", &ProdProdEntry::p_children)
      .def_ro("q_children", &ProdProdEntry::q_children)
      .def_ro("row_ind", &ProdProdEntry::row_ind)
      .def_ro("col_ind", &ProdProdEntry::col_ind)
      .def_ro("child_idx", &ProdProdEntry::child_idx);
  nb::class_<SumOtherEntry, TapeEntry>(m, "_MORVSumOther", "Record of a sum node with a leaf.")
      .def_ro("nc", &SumOtherEntry::nc)
      .def_ro("theta", &SumOtherEntry::theta)
      .def_ro("V", &SumOtherEntry::V)
      .def_ro("child_idx", &SumOtherEntry::child_idx);
  nb::class_<ProdOtherEntry, TapeEntry>(m, "_MORVProdOther",
                                        "Record of a product node with a leaf.")
      .def_ro("nc", &ProdOtherEntry::nc)
      .def_ro("d_p", &ProdOtherEntry::d_p)
      .def_ro("d_q", &ProdOtherEntry::d_q)
      .def_ro("best_idx", &ProdOtherEntry::best_idx)
      .def_ro("child_idx", &ProdOtherEntry::child_idx);
  // Carries both halves of a sum-node and product-node pair. The so_ fields mirror _MORVSumOther
  // for the sum node, and the po_ fields mirror _MORVProdOther for the product node, each with the
  // side it came from.
  nb::class_<MaxSumProdEntry, TapeEntry>(m, "_MORVMaxSumProd",
                                         "Record of a sum node with a product node.")
      .def_ro("max_winner", &MaxSumProdEntry::max_winner)
      .def_ro("sum_node", &MaxSumProdEntry::sum_node)
      .def_ro("sum_side", &MaxSumProdEntry::sum_side)
      .def_ro("so_nc", &MaxSumProdEntry::so_nc)
      .def_ro("so_theta", &MaxSumProdEntry::so_theta)
      .def_ro("so_V", &MaxSumProdEntry::so_V)
      .def_ro("so_child_idx", &MaxSumProdEntry::so_child_idx)
      .def_ro("prod_node", &MaxSumProdEntry::prod_node)
      .def_ro("prod_side", &MaxSumProdEntry::prod_side)
      .def_ro("po_nc", &MaxSumProdEntry::po_nc)
      .def_ro("po_d_p", &MaxSumProdEntry::po_d_p)
      .def_ro("po_d_q", &MaxSumProdEntry::po_d_q)
      .def_ro("po_best_idx", &MaxSumProdEntry::po_best_idx)
      .def_ro("po_child_idx", &MaxSumProdEntry::po_child_idx);
}

void bind_context(nb::module_ &m) {
  using C = MORVContext;
  // Exposed as a subclass of CoupleContext; nb::init<> gives Python a default-constructed context.
  nb::class_<C, CoupleContext>(m, "MORVContext",
                               "State of one cross-term call: metrics, caches, memo and tapes.")
      .def(nb::init<>())
      .def("_pos", [](C &c, const CircuitNode *node, int side) {
        return exclusive(c, [&] { return c.pos(node, side); });
      },
           "node"_a, "side"_a, "Flat index of a node of g0 (side 0) or g1 (side 1).")
      .def("get_dist", [](C &c, int side, int scope_var, size_t n) {
        return exclusive(c, [&] {
          // get_dist yields a pointer to the cached matrix, which is dereferenced here to build
          // the array.
          return numpy_array_of(*c.get_dist(side, scope_var, n));
        });
      }, "side"_a, "scope_var"_a, "n"_a,
           "The cached n*n distance matrix (row-major) of a variable under a side's metric.")
      .def("_get_leaf", [](C &c, const FiniteDiscreteInputNode *leaf, int side) {
        // Claims the flag directly rather than through exclusive, and holds it for the whole body:
        // the leaf is held, the cache is read and the dict is built while no other call can reset
        // the context.
        BusyFlag::Claim claim(c.busy);
        hold(c, leaf);
        const LeafInfo *info = c.get_leaf(leaf, side);
        nb::dict d;
        d["pmf"] = numpy_array_of(info->pmf);
        d["dist"] = numpy_array_of(*info->dist);
        d["n"] = info->n;
        d["scope"] = info->scope;
        return d;
      }, "leaf"_a, "side"_a, "The cached description of a leaf for a side.")
      .def("d_lookup", [](const C &c, int side, const CircuitNode *node) {
        // A const read of the pre-pass results, bound without claiming the busy flag.
        return c.d_lookup(side, node);
      }, "side"_a, "node"_a, "Expected distance of a node from the pre-pass (KeyError if missing).")
      .def("_ed_node", [](C &c, const CircuitNode *node, int side) {
        return exclusive(c, [&] {
          hold(c, node);
          // Side 0 memoises in d_1 with no order list; any other side value uses d_2 and passes
          // d_2_order along.
          return side == 0 ? c.ed_node(node, 0, c.d_1, nullptr)
                           : c.ed_node(node, side, c.d_2, &c.d_2_order);
        });
      }, "node"_a, "side"_a,
           "Expected distance of a node, memoised in d_1 (side 0) or d_2 (side 1, listed in "
           "d_2_order).")
      .def_static("_pair_key", &C::pair_key, "P"_a, "Q"_a, "sP"_a, "sQ"_a,
                  "The pair key: the side-0 node's id in the high 32 bits.")
      .def("_morv_idx_of", &C::morv_idx_of, "P"_a, "Q"_a, "sP"_a, "sQ"_a,
           "Tape index of a pair, or NO_TAPE_IDX.")
      .def("couple_value", [](C &c, CircuitNode *P, CircuitNode *Q, int sP, int sQ) {
        return exclusive(c, [&] {
          // Both nodes are held before the call, so the pointers kept in the memo or tape stay
          // valid until the next reset. The handler wrappers below do the same.
          hold(c, P, Q);
          return c.couple_value(P, Q, sP, sQ);
        });
      }, "P"_a, "Q"_a, "sP"_a, "sQ"_a, "The memoised value of a pair.")
      .def("_leaf", [](C &c, FiniteDiscreteInputNode *P, FiniteDiscreteInputNode *Q, int sP, int sQ) {
        return exclusive(c, [&] {
          hold(c, P, Q);
          return c.leaf(P, Q, sP, sQ);
        });
      }, "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_sum_sum", [](C &c, SumNode *P, SumNode *Q, int sP, int sQ) {
        return exclusive(c, [&] {
          hold(c, P, Q);
          return c.sum_sum(P, Q, sP, sQ);
        });
      }, "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_prod_prod", [](C &c, ProductNode *P, ProductNode *Q, int sP, int sQ) {
        return exclusive(c, [&] {
          hold(c, P, Q);
          return c.prod_prod(P, Q, sP, sQ);
        });
      }, "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_sum_other", [](C &c, SumNode *P, CircuitNode *Q, int sP, int sQ) {
        return exclusive(c, [&] {
          hold(c, P, Q);
          return c.sum_other(P, Q, sP, sQ);
        });
      }, "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_prod_other", [](C &c, ProductNode *P, CircuitNode *Q, int sP, int sQ) {
        return exclusive(c, [&] {
          hold(c, P, Q);
          return c.prod_other(P, Q, sP, sQ);
        });
      }, "P"_a, "Q"_a, "sP"_a, "sQ"_a)
      .def("_max_sum_prod", [](C &c, SumNode *P_sum, ProductNode *Q_prod, int sP_sum, int sQ_prod) {
        return exclusive(c, [&] {
          // The sum node comes first whatever its side; sP_sum and sQ_prod give each node's side.
          hold(c, P_sum, Q_prod);
          return c.max_sum_prod(P_sum, Q_prod, sP_sum, sQ_prod);
        });
      }, "P_sum"_a, "Q_prod"_a, "sP_sum"_a, "sQ_prod"_a)
      .def("materialize", [](C &c, CircuitNode *c1, CircuitNode *c2) {
        return exclusive(c, [&] { return c.materialize(c1, c2); });
      }, "c1"_a, "c2"_a, "Value every pair, then build the coupling circuit; its root node.")
      .def("reset_morv", [](C &c) { exclusive(c, [&] { c.reset_morv(); }); },
           "Empty the per-call maps.")
      .def("solve", [](C &c, CircuitNode *c1, CircuitNode *c2) {
        return exclusive(c, [&] { return c.solve(c1, c2); });
      }, "c1"_a, "c2"_a,
           "Reset, run the expected-distance pre-pass, reserve, and value the root pair.")
      .def("_reserve_memo", [](C &c) { exclusive(c, [&] { c.reserve_memo(); }); },
           "Size the pair memo (and, while recording, the tape maps) for the reached pairs.")
      .def("_ed_backward", [](C &c) { exclusive(c, [&] { c.ed_backward(); }); },
           "Carry the expected-distance adjoints of circuit2 down into its gradients.")
      .def_prop_ro("ed_adj_2", [](const C &c) {
        nb::dict out;
        // Keys are node ids as Python ints, so the dict holds no node references, only ids and
        // adjoint values.
        for (const auto &[node, adjoint] : c.ed_adj_2) out[nb::int_(node->id)] = adjoint;
        return out;
      }, "Adjoints of side-1 expected distances, by node id.")
      .def("solve_flat", &C::solve_flat, "c1"_a, "c2"_a, "g0"_a, "g1"_a,
           "(value, GradBundle of g1) for compiled circuits g0, g1 with root nodes c1, c2.")
      .def("solve_value_flat", &C::solve_value_flat, "c1"_a, "c2"_a, "g0"_a, "g1"_a,
           "The cross-term of compiled circuits g0, g1 with root nodes c1, c2.")
      .def("_materialize_grads", [](C &c, double value) {
        return exclusive(c, [&] { return c.materialize_grads(value); });
      }, "value"_a,
           "(value, GradBundle) from the gradient pools of the latest solve_flat.")
      .def("_grads_for", [](C &c, int sums) {
        return exclusive(c, [&] { return c.grads_for(sums); });
      }, "sums"_a,
           "Gradient dict over g1's sum nodes (sums=1) or leaves (sums=0).")
      .def_prop_rw("metric0", [](const C &c) { return c.metric0.object(); },
                   [](C &c, nb::handle metric) { c.metric0.set(metric); },
                   "Ground metric of side 0 (circuit1).")
      .def_prop_rw("metric1", [](const C &c) { return c.metric1.object(); },
                   [](C &c, nb::handle metric) { c.metric1.set(metric); },
                   "Ground metric of side 1 (circuit2).")
      .def_rw("flat_mode", &C::flat_mode)
      .def_prop_ro("d_2_order", [](const C &c) {
        nb::list out;
        // Each node is returned as its existing Python object, found through nb::find, with a new
        // reference.
        for (const CircuitNode *node : c.d_2_order) out.append(nb::borrow(nb::find(node)));
        return out;
      }, "Side-1 nodes in the order the pre-pass completed them.")
      .def_prop_ro("tape", [](nb::handle self) {
        // Takes the raw handle and casts it with ctx_of; nb::cast converts each entry to its bound
        // Python class.
        nb::list out;
        for (const auto &entry : ctx_of(self).tape)
          out.append(nb::cast(entry));
        return out;
      }, "The object tape, in recording order.")
      .def_prop_ro("etape", [](const C &c) {
        nb::list out;
        // record_dict builds each dict afresh from the flat valuation, so the list is a snapshot
        // and edits to it do not reach the tape.
        for (size_t t = 0; t < c.flat.tape.size(); ++t) out.append(record_dict(c.flat, t));
        return out;
      }, "The flat tape as dicts of fields (copies).")
      .def_prop_ro("_memo_size", [](const C &c) { return c.morv_memo.size() + c.flat.memo.size(); },
                   "The number of pairs valued by the latest evaluation.")
      .def_prop_ro("_reserved_pairs", [](const C &c) { return c.reserved_pairs; },
                   "The pair count the latest _reserve_memo sized the maps for: side-0 nodes times side-1 "
                   "nodes, capped; room for one pair per node is taken up front, the rest once "
                   "the pairs outgrow it.");
}

// nb::sig shows these strings in place of the generated signatures, so their defaults must match
// the ones def_query declares.
constexpr const char *kCrosstermSig =
    "def morv_crossterm(circuit1, circuit2, metric_p=1.0, scale_factor_1=1.0, "
    "scale_factor_2=1.0, metric1=None, metric2=None) -> float";
constexpr const char *kCrosstermAndGradSig =
    "def morv_crossterm_and_grad(circuit1, circuit2, metric_p=1.0, scale_factor_1=1.0, "
    "scale_factor_2=1.0, metric1=None, metric2=None) -> tuple";
constexpr const char *kCouplingCircuitSig =
    "def morv_coupling_circuit(circuit1, circuit2, metric_p=1.0, scale_factor_1=1.0, "
    "scale_factor_2=1.0, metric1=None, metric2=None) -> Circuit";

// The seven arguments shared by the three functions; every object argument takes None.
template <class Fn>
void def_query(nb::module_ &m, const char *name, Fn *fn, const char *signature, const char *doc) {
  // Each .none() lets Python's None through for circuit1, circuit2, metric1 and metric2; without
  // it, nanobind would reject None for these before the function runs. metric_p and both scale
  // factors default to 1.0.
  m.def(name, fn, nb::sig(signature), "circuit1"_a.none(), "circuit2"_a.none(),
        "metric_p"_a = 1.0, "scale_factor_1"_a = 1.0, "scale_factor_2"_a = 1.0,
        "metric1"_a.none() = nb::none(), "metric2"_a.none() = nb::none(), doc);
}

}  // namespace

// Start-up order matters: _engine comes before the classes that derive from its bases, the sibling
// modules are imported before bind_natives reads export tables, and the Python functions are
// registered last.
NB_MODULE(morv, m) {
  attach_core();
  m.doc() = doc::kModule;

  // nanobind needs a base class registered before a subclass is declared, so this import precedes
  // the two bind calls.
  nb::module_::import_("tavro.queries._engine");
  bind_tape_entries(m);
  bind_context(m);

  nb::module_ numpy = nb::module_::import_("numpy");
  for (const char *name : {"tavro.nodes", "tavro._graph", "tavro.grad", "tavro.metrics"})
    nb::module_::import_(name);
  // Runs only after the sibling modules above are imported; the native functions come from the
  // solver modules' export tables.
  bind_natives();

  // numpy, imported above, is kept as the module attribute np.
  m.attr("np") = numpy;
  // Every query is registered through def_query with its signature string and docstring, so all
  // three share the same argument names and defaults.
  def_query(m, "morv_crossterm", &morv_crossterm, kCrosstermSig, doc::kCrossterm);
  def_query(m, "morv_coupling_circuit", &morv_coupling_circuit, kCouplingCircuitSig,
            doc::kCouplingCircuit);
  def_query(m, "morv_crossterm_and_grad", &morv_crossterm_and_grad, kCrosstermAndGradSig,
            doc::kCrosstermAndGrad);
}
