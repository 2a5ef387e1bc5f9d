// Reverse rules of the cross-term tape entries.
//
// Placeholders until the gradient of the cross-term is built: the entries are
// already recorded with every choice their rules need (tape_entries.hpp).
#include "modules/queries/morv/errors.hpp"
#include "modules/queries/morv/tape_entries.hpp"

namespace tavro::morv {

namespace {
[[noreturn]] void not_yet() {
  raise_not_implemented("the reverse rules of the MORV cross-term are not implemented yet");
}
}  // namespace

void LeafEntry::backward(CoupleContext &, double) { not_yet(); }
void SumSumEntry::backward(CoupleContext &, double) { not_yet(); }
void ProdProdEntry::backward(CoupleContext &, double) { not_yet(); }
void SumOtherEntry::backward(CoupleContext &, double) { not_yet(); }
void ProdOtherEntry::backward(CoupleContext &, double) { not_yet(); }
void MaxSumProdEntry::backward(CoupleContext &, double) { not_yet(); }

}  // namespace tavro::morv
