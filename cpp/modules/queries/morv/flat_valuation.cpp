/*
 * Sizes and empties what the flat recursion left: clearing keeps each vector's memory, while
 * FlatSide::clear also drops the circuit pointer and arrays, so the side describes no circuit.
 */
#include "modules/queries/morv/flat_valuation.hpp"

namespace tavro::morv {

size_t FlatSide::bytes() const {
  return capacity_bytes(weights) + capacity_bytes(ed) + capacity_bytes(D) + capacity_bytes(pmf);
}

void FlatSide::clear() {
  g = nullptr;
  f = FlatCircuit{};
  weights.clear();
  ed.clear();
  D.clear();
  pmf.clear();
}

void FlatValuation::clear() {
  for (FlatSide &s : side) s.clear();
  work.clear();
  memo.clear();
  recorded = false;
  vals.clear();
  adjoints.clear();
  tape.empty();
}

}  // namespace tavro::morv
