// The 256-bit engine. This translation unit alone is compiled for AVX (see core/CMakeLists.txt);
// everything it compiles lies in an unnamed namespace, so nothing of it can stand in for the
// 128-bit code of another unit. Single records still go through the 128-bit complex layer, in its
// VEX encoding.
#if defined(QUORVANE_AVX_ENGINE) && !defined(QUORVANE_NO_AVX)

#if !defined(__AVX__)
#error "engine_avx.cpp must be compiled with -mavx"
#endif

#include "graph/layout/multipole/expansion/isa_avx.hpp"
#include "graph/layout/multipole/expansion/passes.hpp"

namespace quorvane::graph::layout::multipole::expansion::avx {
namespace {

struct Isa {
  using Single = Sse2Complex;
  using Pairs = AvxComplex;
  using Lanes = AvxLanes;
};

}  // namespace

constinit const Engine k_engine = engine_of<Isa>();

}  // namespace quorvane::graph::layout::multipole::expansion::avx

#endif
