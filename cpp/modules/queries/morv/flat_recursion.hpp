// The pair recursion of the cross-term over the arrays of two compiled
// circuits: the same handlers, choices and arithmetic as the recursion over
// node objects (pair_recursion.cpp, handlers_*.cpp), with flat indices in place
// of nodes, an explicit stack in place of native recursion, and a memo of flat
// index pairs in place of the pair-key memo.
#pragma once

#include <functional>

namespace tavro::morv {

class MORVContext;
struct FlatValuation;
struct TapeScratch;

// The value of the pair of roots of ctx.g0 (side 0) and ctx.g1 (side 1).
// Expects the context reset (begin_call); called with the interpreter lock.
// First describes both circuits (out.side), computing every node's expected
// distance and asking each side's metric for its distance matrices: what it
// reads of the node objects with the lock, what it reads of the compiled
// arrays without it, where the pairs are then valued. Leaves in `out`
// (emptied first) the number of every pair valued and its value; when
// `record`, also the flat tape, one pair per number, children before parents
// (a pair's tape index is its number), and sizes `scratch`, when given, for
// the reverse rules.
//
// `then`, when given, runs once the pairs are valued, still without the lock
// (a gradient's reverse sweeps, which then wait for the lock once, not
// twice); it must not throw.
double flat_couple_roots(MORVContext &ctx, FlatValuation &out, bool record,
                         TapeScratch *scratch = nullptr, const std::function<void()> &then = {});

}  // namespace tavro::morv
