// The 256-bit set. This translation unit alone is compiled for AVX2 (see core/CMakeLists.txt);
// everything it compiles lies in an unnamed namespace, so nothing of it can stand in for the code
// of another unit. Single records, the springs' remainders and the points coded after the last
// whole group of eight go through the 128-bit kernels and lanes, in their VEX encoding.
#include "graph/layout/multipole/expansion/engine.hpp"

#if defined(__AVX2__)

#include "graph/layout/multipole/expansion/isa_avx.hpp"
#include "graph/layout/multipole/expansion/operators_avx2.hpp"
#include "graph/layout/multipole/expansion/pair_tiles_avx2.hpp"
#include "graph/layout/multipole/expansion/passes.hpp"
#include "graph/layout/multipole/spatial_tree/point_codes_avx2.hpp"

namespace quorvane::graph::layout::multipole::expansion::avx2 {
namespace {

struct Isa {
  using Single = Sse2Complex;
  using Pairs = AvxComplex;
  using Lanes = AvxLanes;
  using EightCodes = spatial_tree::Avx2Codes;
};

constinit const Engine k_engine = engine_of<Isa>();

}  // namespace

constinit const Engine* const k_table = &k_engine;

}  // namespace quorvane::graph::layout::multipole::expansion::avx2

#else

// Built where the compiler cannot target AVX2 (see core/CMakeLists.txt): no 256-bit kernels.
constinit const quorvane::graph::layout::multipole::expansion::Engine* const
    quorvane::graph::layout::multipole::expansion::avx2::k_table = nullptr;

#endif
