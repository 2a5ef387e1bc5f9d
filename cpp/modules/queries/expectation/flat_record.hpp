// Recording the flat pair tape and valuing its pairs in one pass.
//
// The recorder walks the pairs of flat indices reachable from the pair of roots
// depth first, children in cell order (sum pairs) or row order (product pairs),
// with an explicit stack of frames instead of native recursion, so a circuit of
// any depth is walked without stack checks. A pair is numbered and valued when
// its last child pair is done, which gives the numbering of the tape (children
// before parents, the pair of roots last) and its value, computed with the
// arithmetic of the forward evaluation in the same order.
//
// It reads only the two compiled circuits and writes only the context's vectors,
// so it runs without the interpreter lock; it takes the lock back only to call
// the product matcher on children whose scopes are not aligned.
#pragma once

#include <cstddef>

#include "flat_tape.hpp"

namespace tavro::expectation {

// Records the pair (i0, i1) and every pair below it that is not recorded yet
// into ctx (flat_pair_to_tape, tape_vals, the flat tape and tape_adjoints),
// valuing each in linear or log space (ctx.log_space). Returns the pair's tape
// index.
size_t record_pairs(FlatExpBase &ctx, size_t i0, size_t i1);

// The value of the pair (i0, i1), found the same way, with the same arithmetic,
// but keeping only the values of the pairs (in ctx.flat_pair_values), not the tape.
double value_pairs(FlatExpBase &ctx, size_t i0, size_t i1);

}  // namespace tavro::expectation
