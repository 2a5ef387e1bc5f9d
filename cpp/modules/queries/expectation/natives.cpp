/*
 * Defines the module's single Natives table and fills its three pointers from sibling modules'
 * export tables, each import checked against its signature constant.
 */
#include "natives.hpp"

#include "core/capi.hpp"

namespace tavro::expectation {

Natives natives;

void bind_natives() {
  natives.no_tape_idx =
      capi::import_as<const size_t>("tavro.queries._engine", "NO_TAPE_IDX", kNoTapeIdxSig);
  natives.match_prod_children_flat = capi::import_function<MatchProdChildrenFlatFn>(
      "tavro._graph", "match_prod_children_flat", kMatchProdChildrenFlatSig);
  natives.match_prod_children = capi::import_function<MatchProdChildrenFn>(
      "tavro.queries._engine", "match_prod_children", kMatchProdChildrenSig);
}

}  // namespace tavro::expectation
