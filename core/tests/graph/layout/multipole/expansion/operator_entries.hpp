/*
 * Adapts kernels that take arrays of records to the plain signatures of the Operators table. The
 * single forms wrap their arguments in arrays of one, while the `two` forms either step through
 * arrays of two by the width of the Pairs layer or pass the whole Isa on to a kernel for two.
 * operators_of then gathers the wrappers into one table, which each set's unit stores as a
 * constant.
 */
#pragma once

#include <cstddef>

#include "graph/layout/multipole/expansion/operator_table.hpp"
#include "graph/layout/multipole/expansion/passes.hpp"

// The entries of an operator table over a set's layers, for the units operators_<set>.cpp alone:
// like the library's kernels, everything here lies in an unnamed namespace. An Isa names the
// layers of the library's unit for the set: Single for one record, Pairs for as many records as
// the set takes at once.

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// The members are static and hold no state, so their addresses fit the table's plain function
// pointers.
template <class Isa>
struct OperatorEntries {
  using L = typename Isa::Single;

  static void p2m_one(Coefficients& multipole, Vec2 offset, double weight) {
    Coefficients* const target[1] = {&multipole};
    p2m<L>(target, &offset, weight);
  }
  static void p2m_two(Coefficients& multipole0, Vec2 offset0, double weight0,
                      Coefficients& multipole1, Vec2 offset1, double weight1) {
    Coefficients* const targets[2] = {&multipole0, &multipole1};
    const Vec2 offsets[2] = {offset0, offset1};
    const double weights[2] = {weight0, weight1};
    // At width 1 the loop makes two calls, for k = 0 and k = 1; at width 2 it makes one that takes
    // both records. A wider layer would reach past the arrays of two.
    for (std::size_t k = 0; k < 2; k += Isa::Pairs::width)
      p2m_each<typename Isa::Pairs>(targets + k, offsets + k, weights + k);
  }
  // Unlike the other single forms, this one uses the Pairs layer, so a lone translation also runs
  // on the set's wide code.
  static void m2m_one(const Coefficients& source, Coefficients& target, Vec2 offset) {
    m2m_alone<typename Isa::Pairs>(source, target, offset);
  }
  static void m2m_two(const Coefficients& source0, Vec2 offset0, const Coefficients& source1,
                      Vec2 offset1, Coefficients& target) {
    const Coefficients* const sources[2] = {&source0, &source1};
    const Vec2 offsets[2] = {offset0, offset1};
    // Both children go into the same target, so only the sources and offsets advance with k. At
    // width 1 source0 goes in before source1, and that order matters to the bits of a
    // floating-point sum.
    for (std::size_t k = 0; k < 2; k += Isa::Pairs::width)
      m2m_each<typename Isa::Pairs>(sources + k, target, offsets + k);
  }
  static void m2l_one(const Coefficients& source, Coefficients& target, Vec2 offset) {
    const Coefficients* const s[1] = {&source};
    Coefficients* const t[1] = {&target};
    m2l<L>(s, t, &offset);
  }
  static void l2l_one(const Coefficients& source, Coefficients& target, Vec2 offset) {
    const Coefficients* const s[1] = {&source};
    Coefficients* const t[1] = {&target};
    l2l<L>(s, t, &offset);
  }
  static void l2p_one(const Coefficients& local, Vec2 offset, float& x, float& y) {
    const Coefficients* const b[1] = {&local};
    float* const xs[1] = {&x};
    float* const ys[1] = {&y};
    l2p<L>(b, &offset, xs, ys);
  }
  static void m2l_two(const Coefficients& source0, Coefficients& target0, Vec2 offset0,
                      const Coefficients& source1, Coefficients& target1, Vec2 offset1) {
    // The qualification is needed because the member of the same name hides the kernel in the
    // namespace.
    expansion::m2l_two<Isa>(source0, target0, offset0, source1, target1, offset1);
  }
  static void l2l_two(const Coefficients& source, Coefficients& target0, Vec2 offset0,
                      Coefficients& target1, Vec2 offset1) {
    expansion::l2l_two<Isa>(source, target0, offset0, target1, offset1);
  }
  static void l2p_two(const Coefficients& local0, Vec2 offset0, float& x0, float& y0,
                      const Coefficients& local1, Vec2 offset1, float& x1, float& y1) {
    expansion::l2p_two<Isa>(local0, offset0, x0, y0, local1, offset1, x1, y1);
  }
  static void l2p_adjacent(const Coefficients* locals, const PointPtrs& points, std::size_t i,
                           const Vec2* centres) {
    const Coefficients* const records[2] = {&locals[0], &locals[1]};
    // The records, the point index and the centres advance together, so locals[1] and centres[1]
    // serve point i + 1, which must exist as well.
    for (std::size_t k = 0; k < 2; k += Isa::Pairs::width)
      expansion::l2p_adjacent<typename Isa::Pairs>(records + k, points, i + k, centres + k);
  }
};

template <class Isa>
constexpr Operators operators_of() {
  using E = OperatorEntries<Isa>;
  // The entries follow the order of the fields in Operators. m2m, m2l and l2l share one signature,
  // so swapping them here would still compile.
  return {E::p2m_one, E::m2m_one, E::m2l_one, E::l2l_one, E::l2p_one,     E::p2m_two,
          E::m2m_two, E::m2l_two, E::l2l_two, E::l2p_two, E::l2p_adjacent};
}

}  // namespace
}  // namespace quorvane::graph::layout::multipole::expansion
