// The 128-bit engine: what every x86-64 processor runs when it lacks AVX.
#include "support/compiler.hpp"

#if defined(QUORVANE_SSE2)

#include "graph/layout/multipole/expansion/isa_sse2.hpp"
#include "graph/layout/multipole/expansion/passes.hpp"

namespace quorvane::graph::layout::multipole::expansion::sse2 {
namespace {

struct Isa {
  using Single = Sse2Complex;
  using Pairs = Sse2Complex;
  using Lanes = Sse2Lanes;
};

}  // namespace

constinit const Engine k_engine = engine_of<Isa>();

}  // namespace quorvane::graph::layout::multipole::expansion::sse2

#endif
