// The transportation simplex (u-v method) on a perturbed right-hand side.
//
// Supply row i is raised by (i+1)*1e-9 and the last demand column takes the
// total, so every basic feasible solution is non-degenerate and every pivot
// strictly improves. The potentials depend only on the costs and the final basis;
// the returned plan is recomputed on that basis from the true marginals. Where
// the perturbation adds up to the size of the masses, that plan can go negative:
// the basis is then mended into a feasible, optimal one (see repair). Where
// +inf costs, or finite ones whose sums can overflow, keep the potentials from
// pricing the basis, the problem is solved again with the costs taken as pairs
// (see infinite_costs.hpp).

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <new>
#include <optional>
#include <vector>

#include "basis_tree.hpp"
#include "block_pricing.hpp"
#include "core/interrupt.hpp"
#include "feasibility.hpp"
#include "infinite_costs.hpp"
#include "leaf_pricing.hpp"
#include "one_line.hpp"
#include "pricer.hpp"
#include "python_errors.hpp"
#include "simplex.hpp"
#include "transport.hpp"
#include "tree_flows.hpp"

namespace tavro::solvers {

double _TOL = 0.0;

namespace {

// Problems with at most this many rows and columns reuse their thread's state.
constexpr std::size_t kKeptSide = 64;

constexpr const char kFile[] = "solvers/transport/simplex.cpp";
constexpr const char kFunction[] = "tavro.solvers.transport.transport_with_duals";

int fail(PyObject *type, const char *message, int line) {
  GilScope gil;
  PyErr_SetString(type, message);
  add_traceback_entry(kFunction, kFile, line);
  return -1;
}

int fail_unbalanced(double s_sum, double d_sum, int line) {
  GilScope gil;
  // %R writes each sum as Python writes a float (shortest round-trip text).
  PyObject *s = PyFloat_FromDouble(s_sum);
  PyObject *d = s ? PyFloat_FromDouble(d_sum) : nullptr;
  if (d) {
    PyErr_Format(PyExc_ValueError, "transport: unbalanced marginals (supply=%R, demand=%R)",
                 s, d);
  }
  Py_XDECREF(s);
  Py_XDECREF(d);
  add_traceback_entry(kFunction, kFile, line);
  return -1;
}

int fail_no_memory(int line) {
  GilScope gil;
  PyErr_NoMemory();
  add_traceback_entry(kFunction, kFile, line);
  return -1;
}

// The working state of one solve, all sized up front. A state is reused by
// the next solve on its thread (see transport_with_duals): reset starts afresh
// and keeps the room taken by earlier problems.
class TransportSimplex {
 public:
  void reset(const double *cost, std::size_t n, std::size_t m) {
    cost_ = cost;
    n_ = n;
    m_ = m;
    sup_.resize(n);  // written whole by perturb
    dem_.resize(m);
    x_.assign(n * m, 0.0);
    is_basic_.assign(n * m, 0);
    pricer_ = &choose_pricer(cost, n, m);
    basis_cells_.clear();
    basis_cells_.reserve(n + m - 1);
    tree_.reset(n, m);
    flows_.reset(n, m);
  }

  // Raises supply row i by (i+1)*eps; the last demand column takes the total.
  void perturb(const double *supply, const double *demand) {
    const double eps = 1e-9;
    double added = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      const double step = static_cast<double>(i + 1) * eps;
      sup_[i] = supply[i] + step;
      added += step;
    }
    std::copy(demand, demand + m_, dem_.begin());
    dem_[m_ - 1] += added;
  }

  // Northwest corner on the perturbed marginals. The walk moves one row or one
  // column at a time from (0, 0) to (n-1, m-1), so it makes n + m - 1 distinct
  // cells basic, a staircase that joins every row and column: a spanning tree
  // already, which no completion step could extend.
  void find_initial_basis() {
    // The residuals of the current row and column ride in registers: the walk
    // never comes back to a row or a column it has left.
    const double *sup = sup_.data(), *dem = dem_.data();
    double *x = x_.data();
    unsigned char *is_basic = is_basic_.data();
    std::size_t i = 0, j = 0;
    double s = sup[0], d = dem[0];
    for (;;) {
      const std::size_t cell = i * m_ + j;
      const double f = std::min(s, d);
      x[cell] = f;
      is_basic[cell] = 1;
      pricer_->set_basic(i, j);
      basis_cells_.push_back(cell);
      s -= f;
      d -= f;
      // Down a row when the row is exhausted or at its last column (never
      // from the last row), else right; computed without branches, as which
      // way the walk goes cannot be foreseen.
      const bool last_row = i == n_ - 1, last_column = j == m_ - 1;
      if (last_row && last_column) break;
      // The next row's supply and the next column's demand are read before the
      // way is known, so that the reads do not wait on the comparison.
      const double next_s = sup[last_row ? i : i + 1], next_d = dem[last_column ? j : j + 1];
      const bool down = !last_row && ((s <= _TOL) | last_column);
      i += down;
      j += !down;
      s = down ? next_s : s;
      d = down ? d : next_d;
    }
    tree_.assign_staircase(basis_cells_, x_.data(), nullptr, cost_);
    pricer_->detach_unread_leaves(tree_);
  }

  // The entering cell (see pricer.hpp) at threshold _TOL; false when the basis
  // is optimal.
  bool price(std::size_t &row, std::size_t &column) {
    const double *u = tree_.potentials();
    return pricer_->price(u, u + n_, _TOL, row, column);
  }

  // About the cells a pricing reads.
  std::size_t pricing_work() const { return pricer_->work(); }

  // Every potential up to date, once the pivots are over.
  void finish_pivots() { tree_.attach_all(); }

  // Moves theta round the cycle of the entering cell and exchanges the cells
  // (see BasisTree::pivot). The flows of the basic cells live in the tree; a
  // cell that leaves keeps its last flow here, which it takes back if it enters
  // again. False when no cycle is found.
  bool pivot(std::size_t row, std::size_t column) {
    if (!tree_.find_loop(row, column)) return false;
    const std::size_t enter = row * m_ + column;
    std::size_t leave_row, leave_column;
    double left_flow;
    tree_.pivot(x_[enter], cost_, leave_row, leave_column, left_flow);
    const std::size_t leave = leave_row * m_ + leave_column;
    x_[leave] = left_flow;
    is_basic_[enter] = 1;
    is_basic_[leave] = 0;
    pricer_->set_basic(row, column);
    pricer_->set_nonbasic(leave_row, leave_column);
    return true;
  }

  void write_potentials(double *u, double *v) const {
    const double *potentials = tree_.potentials();
    std::copy(potentials, potentials + n_, u);
    std::copy(potentials + n_, potentials + n_ + m_, v);
  }

  void write_plan(const double *supply, const double *demand, double *plan) {
    _solve_tree_flows(is_basic_.data(), supply, demand, n_, m_, plan, flows_);
  }

  // The basis found on the perturbed marginals can be infeasible for the true
  // ones once the perturbation adds up to the size of the masses. Only a plan
  // with a negative entry for non-negative, finite marginals is mended; any
  // other result is kept as it is. Dual simplex pivots take the perturbation
  // down to zero; where that takes long (masses far below the perturbation),
  // the problem is solved again with the perturbation at its limit. `changed`
  // tells whether the basis changed; false when a pivot cycle is missing (which
  // cannot happen on a spanning tree).
  bool repair(const double *supply, const double *demand, const double *plan, double s_sum,
              double d_sum, std::size_t max_iter, interrupt::Poll &poll, bool &changed) {
    changed = false;
    if (std::none_of(plan, plan + n_ * m_, [](double x) { return x < 0.0; })) return true;
    const auto usable = [](double x) { return x >= 0.0 && x <= DBL_MAX; };
    if (!std::all_of(supply, supply + n_, usable) || !std::all_of(demand, demand + m_, usable)) {
      return true;
    }
    const double tol = flow_tolerance(n_, m_, s_sum, d_sum);
    const PerturbationSteps steps(n_, m_);
    std::size_t pivots = 0;
    // The repair is worth its while up to about the work of a few pricings.
    const double work_limit = 8.0 * static_cast<double>(n_) * static_cast<double>(m_);
    const Repair outcome = restore_feasibility(tree_, cost_, supply, demand, steps, n_, m_, tol,
                                               work_limit, poll, pivots);
    if (outcome != Repair::kTooLong) {
      if (pivots == 0) return true;
      std::fill(is_basic_.begin(), is_basic_.end(), 0);
      for (std::size_t node = 1; node < n_ + m_; ++node) is_basic_[tree_.parent_cell(node)] = 1;
      changed = true;
      return true;
    }
    changed = true;
    return solve_lexicographic(supply, demand, steps, tol, max_iter, poll);
  }

  // The simplex again, from a northwest corner of the true marginals, with
  // the perturbation taken to its limit: a flow is the pair (x0, x1) of its true
  // part and its part per unit of eps, compared lexicographically (true parts
  // within tol of each other as equal). Every basis met is then feasible for
  // the true marginals, the pricing is the same, and the pivots cannot cycle.
  // False when a pivot cycle is missing.
  bool solve_lexicographic(const double *supply, const double *demand,
                           const PerturbationSteps &steps, double tol, std::size_t max_iter,
                           interrupt::Poll &poll) {
    // is_basic_ and the pricer still hold the basis of the perturbed solve.
    pricer_->defer_updates();
    for (std::size_t cell = 0; cell < n_ * m_; ++cell) {
      if (!is_basic_[cell]) continue;
      is_basic_[cell] = 0;
      pricer_->set_nonbasic(cell / m_, cell % m_);
    }
    std::vector<double> x1;  // the steps of the northwest flows, in walk order
    // Rows walked next to the column a greedy choice gives them start the walk
    // near an optimal plan: on tall problems, a fraction of the pivots follow.
    lexicographic_northwest(supply, demand, steps, rows_by_greedy_column(cost_, supply, demand, n_, m_), m_,
                            basis_cells_, x_.data(), x1);
    for (const std::size_t cell : basis_cells_) {
      is_basic_[cell] = 1;
      pricer_->set_basic(cell / m_, cell % m_);
    }
    tree_.assign_staircase(basis_cells_, x_.data(), x1.data(), cost_);
    pricer_->detach_unread_leaves(tree_);
    std::vector<double> excess(n_ + m_);
    for (std::size_t it = 0; it < max_iter; ++it) {
      poll(pricing_work());
      std::size_t row, column;
      if (!price(row, column)) break;
      if (!tree_.find_loop(row, column)) return false;
      // The true parts are recomputed now and then, so that rounding cannot
      // pile up.
      if (it % (n_ + m_) == 0) {
        tree_.assign_flows(supply, demand, nullptr, nullptr, excess.data());
      }
      const std::size_t leave = tree_.pivot_lexicographic(cost_, tol);
      is_basic_[row * m_ + column] = 1;
      is_basic_[leave] = 0;
      pricer_->set_basic(row, column);
      pricer_->set_nonbasic(leave / m_, leave % m_);
    }
    finish_pivots();
    return true;
  }

 private:
  // The leaf pricer on tall and wide problems whose costs are finite (its
  // rounding bound needs them), the block pricer on the others. Both are kept,
  // so that a reused state keeps the room either took.
  Pricer &choose_pricer(const double *cost, std::size_t n, std::size_t m) {
    const LeafPricer::Side side = LeafPricer::suits(n, m);
    if (side != LeafPricer::Side::kNone && leaf_pricer_.reset(cost, n, m, side)) {
      return leaf_pricer_;
    }
    block_pricer_.reset(cost, n, m);
    return block_pricer_;
  }

  const double *cost_ = nullptr;
  std::size_t n_ = 0, m_ = 0;
  std::vector<double> sup_, dem_;    // perturbed marginals
  // Flows of the perturbed problem: the northwest ones, then the last flow of
  // every cell that left the basis (the basic cells' flows are in tree_).
  std::vector<double> x_;
  std::vector<unsigned char> is_basic_;
  BlockPricer block_pricer_;
  LeafPricer leaf_pricer_;
  Pricer *pricer_ = nullptr;  // one of the two, chosen by reset
  std::vector<std::size_t> basis_cells_;
  BasisTree tree_;
  TreeFlowScratch flows_;
};

}  // namespace

int transport_with_duals(const double *cost, const double *supply, const double *demand,
                         std::size_t n, std::size_t m, double *plan, double *u,
                         double *v) noexcept {
  if (n == 0 || m == 0) return fail(PyExc_ValueError, "transport: empty marginals", __LINE__);

  double s_sum = 0.0, d_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) s_sum += supply[i];
  for (std::size_t j = 0; j < m; ++j) d_sum += demand[j];
  // A NaN difference is not greater than the tolerance and does not raise.
  if (std::fabs(s_sum - d_sum) > 1e-6) return fail_unbalanced(s_sum, d_sum, __LINE__);
  if (solve_one_line(cost, supply, demand, n, m, plan, u, v)) return 0;

  try {
    // Small problems, solved by the thousand by the distance queries, reuse one
    // state per thread instead of allocating some twenty vectors each; larger
    // ones get their own, so a thread keeps little memory between solves. A
    // signal handler that runs during a solve may solve again on this thread:
    // that nested solve finds the state taken and gets its own too.
    thread_local TransportSimplex kept;
    thread_local bool kept_taken = false;
    const bool reuse = !kept_taken && n <= kKeptSide && m <= kKeptSide;
    std::optional<TransportSimplex> own;
    TransportSimplex &simplex = reuse ? kept : own.emplace();
    struct Claim {
      bool held;
      ~Claim() {
        if (held) kept_taken = false;
      }
    } claim{reuse};
    kept_taken = kept_taken || reuse;
    simplex.reset(cost, n, m);
    simplex.perturb(supply, demand);
    simplex.find_initial_basis();
    // Reaching the cap is not a failure: the basis reached is the result.
    const std::size_t max_iter = 50 * (n + m) + 1000;
    interrupt::Poll poll;
    for (std::size_t it = 0; it < max_iter; ++it) {
      poll(simplex.pricing_work());
      std::size_t row, column;
      if (!simplex.price(row, column)) break;
      if (!simplex.pivot(row, column)) {
        return fail(PyExc_RuntimeError, "transport: failed to find pivot loop", __LINE__);
      }
    }
    simplex.finish_pivots();
    simplex.write_potentials(u, v);
    simplex.write_plan(supply, demand, plan);
    bool changed;
    if (!simplex.repair(supply, demand, plan, s_sum, d_sum, max_iter, poll, changed)) {
      return fail(PyExc_RuntimeError, "transport: failed to find pivot loop", __LINE__);
    }
    if (changed) {
      simplex.write_potentials(u, v);
      simplex.write_plan(supply, demand, plan);
    }
    const double tol = flow_tolerance(n, m, s_sum, d_sum);
    if (needs_cost_pairs(cost, supply, demand, n, m, plan, u, v, tol) &&
        !solve_with_cost_pairs(cost, supply, demand, n, m, tol, max_iter, poll, plan, u, v)) {
      return fail(PyExc_RuntimeError, "transport: failed to find pivot loop", __LINE__);
    }
    return 0;
  } catch (const std::bad_alloc &) {
    return fail_no_memory(__LINE__);
  } catch (nanobind::python_error &interrupted) {  // a signal handler raised
    GilScope gil;
    interrupted.restore();
    add_traceback_entry(kFunction, kFile, __LINE__);
    return -1;
  }
}

}  // namespace tavro::solvers
