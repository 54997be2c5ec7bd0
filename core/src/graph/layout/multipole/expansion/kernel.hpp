#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "support/compiler.hpp"

// The kernel headers (the instruction-set layers, the operators, the pair tiles, the traversal and
// the passes) define everything in an unnamed namespace, and only the engine translation units
// include them: each instruction set's unit, compiled with its own flags, gets a copy of its own
// that the linker can never hand to another unit. A function compiled for 256-bit registers must
// not stand in for the 128-bit one on a processor without them.

// The kernels run once per point, tree node or pair tile; inlined, their operands stay in
// registers instead of passing through the stack.
#define QUORVANE_KERNEL QUORVANE_ALWAYS_INLINE
// The same for a lambda that a kernel calls, written after its parameter list.
#define QUORVANE_LAMBDA QUORVANE_LAMBDA_ALWAYS_INLINE

// Registers (__m128 and the like) are template arguments of the kernels; their alignment and
// aliasing attributes do not take part in the type, which is all the kernels need.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif

template <std::size_t N>
using Count = std::integral_constant<std::size_t, N>;

// body(Count<k>{}) for the k in [Lo, Hi] equal to n, with a body compiled for each k: one jump on
// n in place of a loop whose trip count changes from call to call, and whose exit mispredicts
// whenever it does. Returns false, calling nothing, when n is outside [Lo, Hi]. A switch, not a
// chain of comparisons: the compiler may make it a table of jumps, with one jump to predict.
template <std::size_t Lo, std::size_t Hi, class Body>
QUORVANE_KERNEL bool with_count(std::size_t n, Body&& body) {
  static_assert(Lo <= Hi && Hi - Lo < 8);
  const auto take = [&]<std::size_t K>(Count<K>) QUORVANE_LAMBDA {
    if constexpr (Lo + K <= Hi) body(Count<Lo + K>{});
    return Lo + K <= Hi;
  };
  switch (n) {
    case Lo + 0:
      return take(Count<0>{});
    case Lo + 1:
      return take(Count<1>{});
    case Lo + 2:
      return take(Count<2>{});
    case Lo + 3:
      return take(Count<3>{});
    case Lo + 4:
      return take(Count<4>{});
    case Lo + 5:
      return take(Count<5>{});
    case Lo + 6:
      return take(Count<6>{});
    case Lo + 7:
      return take(Count<7>{});
    default:
      return false;
  }
}
