// The fast path's calls: record and value the pairs, sweep back, all without
// the interpreter lock, and turn the gradient pools into GradBundles.
#include <exception>
#include <utility>

#include "core/grad.hpp"
#include "core/grad_pool.hpp"
#include "core/operands.hpp"
#include "flat_record.hpp"
#include "flat_sweeps.hpp"

namespace tavro::expectation {

namespace {

// Runs fn with the interpreter lock released. It touches no Python object
// (the product matcher takes the lock back for itself); a failure, such as an
// incompatible pair or an allocation failure, is raised by the call once the
// lock is held again (never turned into a value).
template <class Fn>
void run_without_lock(Fn &&fn) {
  std::exception_ptr failure;
  {
    nb::gil_scoped_release unlocked;
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

double FlatExpBase::_solve_flat(nb::handle c0, nb::handle c1, int space, bool keep_tape) {
  BusyFlag::Claim claim(busy);
  const CompiledCircuit &a = compiled_operand(c0);
  const CompiledCircuit &b = compiled_operand(c1);
  _reset_flat();
  g0 = nb::borrow(c0);
  g1 = nb::borrow(c1);
  c0_ = &a;
  c1_ = &b;
  log_space = space;
  double value = 0.0;
  run_without_lock([&] {
    if (keep_tape) {
      cat0.assign(a.leaf_pmf_flat.size(), 0.0);
      cat1.assign(b.leaf_pmf_flat.size(), 0.0);
      sum0.assign(a.children_flat.size(), 0.0);
      sum1.assign(b.children_flat.size(), 0.0);
    }
    lists0.build(a);
    lists1.build(b);
    scope_ids.build(a, b);
    if (keep_tape) {
      flat_pair_to_tape.reset(a.n_nodes);
      value = tape_vals[record_pairs(*this, a.root_index, b.root_index)];
    } else {
      flat_pair_values.reset(a.n_nodes);
      value = value_pairs(*this, a.root_index, b.root_index);
    }
  });
  return value;
}

nb::object FlatExpBase::_solve_with_grad_flat(nb::handle c0, nb::handle c1, int space) {
  const double value = _solve_flat(c0, c1, space);
  BusyFlag::Claim claim(busy);
  const CompiledCircuit &a = *c0_, &b = *c1_;
  tape_adjoints.back() = 1.0;
  const GradPools pools{cat0.data(), cat1.data(), sum0.data(), sum1.data()};
  run_without_lock([&] {
    if (log_space == 0)
      exp_backward_core(etape, tape_vals.data(), tape_adjoints.data(), etape.size(),
                        linear_arrays(a), linear_arrays(b), pools);
    else
      logexp_backward_core(etape, tape_vals.data(), tape_adjoints.data(), etape.size(),
                           log_arrays(a), log_arrays(b), pools);
  });
  return _materialize(value);
}

nb::object FlatExpBase::_materialize(double value) {
  nb::object grads1 =
      nb::cast(GradBundle{value, _grads_for(*c0_, sum0, true), _grads_for(*c0_, cat0, false)});
  nb::object grads2 =
      nb::cast(GradBundle{value, _grads_for(*c1_, sum1, true), _grads_for(*c1_, cat1, false)});
  return nb::make_tuple(value, grads1, grads2);
}

nb::dict FlatExpBase::_grads_for(const CompiledCircuit &g, const std::vector<double> &pool,
                                 bool sums) {
  return grad_dict_from_pool(g, pool, sums);
}

}  // namespace tavro::expectation
