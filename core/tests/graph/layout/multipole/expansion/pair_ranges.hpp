#pragma once

#include <cstddef>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "graph/layout/multipole/expansion/points.hpp"

// The engine's pair law over ranges of points, called on whole point arrays with the ranges
// checked, for the tests.

namespace quorvane::graph::layout::multipole::expansion {

// The pair repulsion law for every pair t < u of the points [first, end), with the additions
// into every accumulator in the order of the plain loop: t ascending, and for each t, u
// ascending (t gains the force, u loses it). Bit-identical to that loop on every instruction set.
void repel_within(PointArrays& points, std::size_t first, std::size_t end,
                  InstructionSet set = best_instruction_set());

// The pair repulsion law for every pair of one point t of [a_first, a_end) and one point u of
// the disjoint range [b_first, b_end), in the order of the plain loop with t outer and u inner.
void repel_between(PointArrays& points, std::size_t a_first, std::size_t a_end, std::size_t b_first,
                   std::size_t b_end, InstructionSet set = best_instruction_set());

}  // namespace quorvane::graph::layout::multipole::expansion
