// The fast path's calls: record, sweep without the interpreter lock, and turn
// the gradient pools into GradBundles.
#include <exception>
#include <utility>

#include "core/grad.hpp"
#include "core/grad_pool.hpp"
#include "flat_sweeps.hpp"
#include "natives.hpp"

namespace tavro::expectation {

namespace {

// Runs a sweep with the interpreter lock released. The sweeps touch no Python
// object; their only failure is an allocation failure, which is raised by the
// call once the lock is held again (never turned into a value).
template <class Sweep>
void run_without_lock(Sweep &&sweep) {
  std::exception_ptr failure;
  {
    nb::gil_scoped_release unlocked;
    try {
      sweep();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

double FlatExpBase::_solve_flat(nb::handle c0, nb::handle c1, int space) {
  BusyScope busy(*this);
  const CompiledCircuit &a = compiled_operand(c0);
  const CompiledCircuit &b = compiled_operand(c1);
  _reset_flat();
  g0 = nb::borrow(c0);
  g1 = nb::borrow(c1);
  c0_ = &a;
  c1_ = &b;
  log_space = space;
  cat0.assign(a.leaf_pmf_flat.size(), 0.0);
  cat1.assign(b.leaf_pmf_flat.size(), 0.0);
  sum0.assign(a.children_flat.size(), 0.0);
  sum1.assign(b.children_flat.size(), 0.0);
  flat_pair_to_tape.reset(a.n_nodes);
  _record_pair(a.root_index, b.root_index);
  tape_vals.assign(etape.size(), 0.0);
  const size_t none = no_tape_idx();
  run_without_lock([&] {
    if (log_space == 0)
      exp_forward_core(etape, tape_vals.data(), etape.size(), linear_arrays(a), linear_arrays(b),
                       none);
    else
      logexp_forward_core(etape, tape_vals.data(), etape.size(), log_arrays(a), log_arrays(b), none);
  });
  return tape_vals.back();
}

nb::object FlatExpBase::_solve_with_grad_flat(nb::handle c0, nb::handle c1, int space) {
  const double value = _solve_flat(c0, c1, space);
  BusyScope busy(*this);
  const CompiledCircuit &a = *c0_, &b = *c1_;
  tape_adjoints.back() = 1.0;
  const GradPools pools{cat0.data(), cat1.data(), sum0.data(), sum1.data()};
  const size_t none = no_tape_idx();
  run_without_lock([&] {
    if (log_space == 0)
      exp_backward_core(etape, tape_adjoints.data(), etape.size(), linear_arrays(a),
                        linear_arrays(b), pools, none);
    else
      logexp_backward_core(etape, tape_vals.data(), tape_adjoints.data(), etape.size(),
                           log_arrays(a), log_arrays(b), pools, none);
  });
  return _materialize(value);
}

nb::object FlatExpBase::_materialize(double value) {
  GradBundle grads1, grads2;
  grads1.value = value;
  grads2.value = value;
  grads1.sum_grads = _grads_for(*c0_, sum0, true);
  grads1.cat_grads = _grads_for(*c0_, cat0, false);
  grads2.sum_grads = _grads_for(*c1_, sum1, true);
  grads2.cat_grads = _grads_for(*c1_, cat1, false);
  return nb::make_tuple(value, nb::cast(std::move(grads1)), nb::cast(std::move(grads2)));
}

nb::dict FlatExpBase::_grads_for(const CompiledCircuit &g, const std::vector<double> &pool,
                                 bool sums) {
  return grad_dict_from_pool(g, pool, sums);
}

}  // namespace tavro::expectation
