#include "modules/queries/morv/flat_valuation.hpp"

namespace tavro::morv {

void FlatValuation::clear() {
  for (FlatSide &s : side) s = FlatSide{};
  memo.clear();
  recorded = false;
  vals.clear();
  adjoints.clear();
  tape.empty();
}

}  // namespace tavro::morv
