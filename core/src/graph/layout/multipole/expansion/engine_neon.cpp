// The AArch64 set: every AArch64 processor has NEON, so it is the best set there.
#include "graph/layout/multipole/expansion/engine.hpp"

#if defined(__aarch64__) || defined(_M_ARM64)

#include "graph/layout/multipole/expansion/isa_neon.hpp"
#include "graph/layout/multipole/expansion/passes.hpp"

namespace quorvane::graph::layout::multipole::expansion::neon {
namespace {

struct Isa {
  using Single = NeonComplex;
  using Pairs = NeonComplex;
  using Lanes = NeonLanes;
};

constinit const Engine k_engine = engine_of<Isa>();

}  // namespace

constinit const Engine* const k_table = &k_engine;

}  // namespace quorvane::graph::layout::multipole::expansion::neon

#else

// Elsewhere the unit builds no NEON kernels.
constinit const quorvane::graph::layout::multipole::expansion::Engine* const
    quorvane::graph::layout::multipole::expansion::neon::k_table = nullptr;

#endif
