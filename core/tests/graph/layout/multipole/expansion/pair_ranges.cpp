/*
 * Checks index ranges against whole point arrays before the chosen set's engine works on them
 * through raw pointers.
 */
#include "graph/layout/multipole/expansion/pair_ranges.hpp"

#include "error.hpp"

namespace quorvane::graph::layout::multipole::expansion {

void repel_within(PointArrays& points, std::size_t first, std::size_t end, InstructionSet set) {
  const PointPtrs p = pointers_of(points);
  check(first <= end && end <= points.size(), "assertion failed: range within the points");
  engine(set).repel_within(p, first, end);
}

void repel_between(PointArrays& points, std::size_t a_first, std::size_t a_end, std::size_t b_first,
                   std::size_t b_end, InstructionSet set) {
  const PointPtrs p = pointers_of(points);
  check(a_first <= a_end && a_end <= points.size() && b_first <= b_end && b_end <= points.size(),
        "assertion failed: ranges within the points");
  // The ranges are half-open and may touch, in either order: [0, 4) and [4, 8) pass, but [0, 5)
  // and [4, 8) fail, as point 4 would meet itself.
  check(a_end <= b_first || b_end <= a_first, "assertion failed: disjoint ranges");
  engine(set).repel_between(p, a_first, a_end, b_first, b_end);
}

}  // namespace quorvane::graph::layout::multipole::expansion
