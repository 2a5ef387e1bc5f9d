/*
 * Raises ValueError for pairs the recursion cannot value: leaves over different variables or table
 * lengths, and tape entries recorded without nodes. A length mismatch names both sizes, as in (3
 * vs 4).
 */
#include "pair_recursion.hpp"

#include <string>


namespace tavro::expectation {

void check_leaf_compat(const FiniteDiscreteInputNode *P, const FiniteDiscreteInputNode *Q) {
  if (P->scope_var_c() != Q->scope_var_c())
    throw nb::value_error("expectation incompatible: leaf nodes have different scopes");
  if (P->support_size() != Q->support_size()) {
    std::string msg = "expectation incompatible: leaf nodes have different cardinalities (" +
                      std::to_string(P->support_size()) + " vs " +
                      std::to_string(Q->support_size()) + ")";
    throw nb::value_error(msg.c_str());
  }
}

void require_nodes(const TapeEntry &entry) {
  if (!entry.P || !entry.Q)
    throw nb::value_error("this tape entry was not recorded by a query and has no nodes");
}

}  // namespace tavro::expectation
