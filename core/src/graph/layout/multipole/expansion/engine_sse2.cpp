// The 128-bit set: what every x86-64 processor runs when it lacks AVX2.
#include "graph/layout/multipole/expansion/engine.hpp"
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

constinit const Engine k_engine = engine_of<Isa>();

}  // namespace

constinit const Engine* const k_table = &k_engine;

}  // namespace quorvane::graph::layout::multipole::expansion::sse2

#else

// A compiler that does not target SSE2 builds no 128-bit kernels.
constinit const quorvane::graph::layout::multipole::expansion::Engine* const
    quorvane::graph::layout::multipole::expansion::sse2::k_table = nullptr;

#endif
