// The reverse sweep over circuit2's expected distances.
//
// The product rules of the tape leave adjoints of side-1 expected distances in
// ed_adj_2. Walking d_2_order (every node after its children) backwards reaches
// each node after all of its parents, so its adjoint is complete when it is
// carried down: a leaf's expected distance sum_ab p_a D[a, b] p_b gives its
// table 2 * (D p)_i times the adjoint; a sum node's sum_i w_i e_i gives weight i
// e_i times the adjoint and child i w_i times it; a product node's sum_i e_i
// passes the adjoint to every child. One loop, however deep the circuit.
#include "core/expected_distance.hpp"
#include "modules/queries/morv/context.hpp"

namespace tavro::morv {

void MORVContext::ed_backward() {
  for (size_t k = d_2_order.size(); k-- > 0;) {
    const CircuitNode *node = d_2_order[k];
    auto found = ed_adj_2.find(node);
    if (found == ed_adj_2.end() || found->second == 0.0) continue;  // NaN goes on
    const double a = found->second;
    switch (node->node_kind) {
      case kInput: {
        auto *leaf = static_cast<const FiniteDiscreteInputNode *>(node);
        const size_t n = leaf->support_size();
        const std::vector<double> &D = *get_dist(1, leaf->scope_var_c(), n);
        const std::vector<double> &p = leaf->table();
        double *arr = cat_grad_arr(1, node, n);
        for (size_t i = 0; i < n; ++i)
          arr[i] = arr[i] + (a + a) * leaf_expected_distance_row(p.data(), D.data(), n, i);
        break;
      }
      case kSum: {
        auto *sum = static_cast<const SumNode *>(node);
        const size_t nc = sum->num_children();
        double *arr = sum_grad_arr(1, node, nc);
        for (size_t i = 0; i < nc; ++i) {
          const CircuitNode *child = sum->child_at(i);
          auto e = d_2.find(child);
          arr[i] = arr[i] + (e == d_2.end() ? 0.0 : e->second) * a;
          double &child_adj = ed_adj_2[child];
          child_adj = sum->parameter_at(i) * a + child_adj;
        }
        break;
      }
      case kProduct: {
        auto *prod = static_cast<const ProductNode *>(node);
        for (size_t i = 0; i < prod->num_children(); ++i) {
          double &child_adj = ed_adj_2[prod->child_at(i)];
          child_adj = a + child_adj;
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace tavro::morv
