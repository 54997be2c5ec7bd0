#pragma once

#include <cstddef>

#include "graph/layout/multipole/expansion/engine.hpp"

// The expansion operators one call at a time, on each instruction set's layers: what the passes
// run inside, taken out so that the tests can compare every set's operators with the scalar ones.
// Each set's table is built by a unit of its own (operators_<set>.cpp), compiled with the flags and
// behind the guards of the library's engine unit for that set, with everything in an unnamed
// namespace: the 256-bit code stays in the one unit compiled for it. This header is all that such
// a unit includes besides the kernels, so it declares and nothing else.

namespace quorvane::graph::layout::multipole::expansion {

// The operators take an offset formed in f32 by the caller (see NodeExpansion); the `two` forms
// apply an operator twice at once, as the passes do where the set is wide enough, and must equal
// two single calls: to two independent records, or for m2m_two, from two children into one
// parent.
struct Operators {
  void (*p2m)(Coefficients& multipole, Vec2 offset, double weight);
  void (*m2m)(const Coefficients& source, Coefficients& target, Vec2 offset);
  void (*m2l)(const Coefficients& source, Coefficients& target, Vec2 offset);
  void (*l2l)(const Coefficients& source, Coefficients& target, Vec2 offset);
  void (*l2p)(const Coefficients& local, Vec2 offset, float& x, float& y);
  void (*p2m_two)(Coefficients& multipole0, Vec2 offset0, double weight0, Coefficients& multipole1,
                  Vec2 offset1, double weight1);
  void (*m2m_two)(const Coefficients& source0, Vec2 offset0, const Coefficients& source1,
                  Vec2 offset1, Coefficients& target);
  void (*m2l_two)(const Coefficients& source0, Coefficients& target0, Vec2 offset0,
                  const Coefficients& source1, Coefficients& target1, Vec2 offset1);
  void (*l2l_two)(const Coefficients& source, Coefficients& target0, Vec2 offset0,
                  Coefficients& target1, Vec2 offset1);
  void (*l2p_two)(const Coefficients& local0, Vec2 offset0, float& x0, float& y0,
                  const Coefficients& local1, Vec2 offset1, float& x1, float& y1);
  // l2p at the points i and i + 1 from locals[0] and locals[1], about centres[0] and centres[1].
  void (*l2p_adjacent)(const Coefficients* locals, const PointPtrs& points, std::size_t i,
                       const Vec2* centres);
};

// The operators of a set the library supports (see supported); any other set fails the test.
const Operators& operators(InstructionSet set);

// Each set's table, defined by the set's unit: null where the library's unit has no kernels.
namespace scalar {
extern const Operators* const k_operators;
}
namespace sse2 {
extern const Operators* const k_operators;
}
namespace avx2 {
extern const Operators* const k_operators;
}
namespace neon {
extern const Operators* const k_operators;
}

}  // namespace quorvane::graph::layout::multipole::expansion
