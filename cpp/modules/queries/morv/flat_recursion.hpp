// The pair recursion of the cross-term over the arrays of two compiled
// circuits: the same handlers, choices and arithmetic as the recursion over
// node objects (pair_recursion.cpp, handlers_*.cpp), with flat indices in place
// of nodes, an explicit stack in place of native recursion, and the context's
// flat_memo in place of its pair-key memo.
#pragma once

namespace tavro::morv {

class MORVContext;
struct TapeScratch;

// The value of the pair of roots of ctx.g0 (side 0) and ctx.g1 (side 1).
// Expects the context reset (begin_call). First computes every node's expected
// distance, asking each side's metric for its distance matrices; the pairs
// are then valued without the interpreter lock. Leaves in ctx.flat_memo the number
// of every pair valued and in ctx.flat_vals their values. When `record`, also
// leaves in ctx.etape one record per pair, children before parents, with one
// adjoint each in ctx.tape_adjoints (a pair's tape index is its number), and
// sizes `scratch`, when given, for the records' reverse rules.
double flat_couple_roots(MORVContext &ctx, bool record, TapeScratch *scratch = nullptr);

}  // namespace tavro::morv
