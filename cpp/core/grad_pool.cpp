#include "core/grad_pool.hpp"

#include <stdexcept>

#include "core/grad.hpp"

namespace tavro {

nb::dict grad_dict_from_pool(const CompiledCircuit &g, const std::vector<double> &pool,
                             bool sums) {
  const size_t expected = sums ? g.children_flat.size() : g.leaf_pmf_flat.size();
  if (pool.size() != expected)
    throw std::logic_error("gradient pool does not match its compiled circuit");
  nb::object whole = numpy_array_of(pool);
  nb::dict out;
  for (size_t k = 0; k < g.n_nodes; ++k) {
    size_t start, length;
    if (sums && g.kinds[k] == kSum) {
      start = g.child_off[k];
      length = g.child_off[k + 1] - start;
    } else if (!sums && g.kinds[k] == kInput) {
      start = g.leaf_pmf_off[k];
      length = static_cast<size_t>(g.leaf_card[k]);
    } else {
      continue;
    }
    out[nb::int_(g.node_ids[k])] = whole[nb::slice(start, start + length)];
  }
  return out;
}

}  // namespace tavro
