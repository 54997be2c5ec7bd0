// The AArch64 engine: every AArch64 processor has NEON, so it is the best set there.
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

}  // namespace

constinit const Engine k_engine = engine_of<Isa>();

}  // namespace quorvane::graph::layout::multipole::expansion::neon

#endif
