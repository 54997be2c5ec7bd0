// The 256-bit set's operators (see operator_table.hpp). Like the library's 256-bit unit, this unit
// alone is compiled for AVX2 (with that unit's options; see core/tests/CMakeLists.txt), and
// everything it compiles lies in an unnamed namespace, which a test of its symbols checks.
#include "graph/layout/multipole/expansion/operator_table.hpp"

#if defined(__AVX2__)

#include "graph/layout/multipole/expansion/isa_avx.hpp"
#include "graph/layout/multipole/expansion/operator_entries.hpp"
#include "graph/layout/multipole/expansion/operators_avx2.hpp"

namespace quorvane::graph::layout::multipole::expansion::avx2 {
namespace {

// The layers of the library's 256-bit unit: single records in the 128-bit layer's VEX encoding.
struct Isa {
  using Single = Sse2Complex;
  using Pairs = AvxComplex;
};

constinit const Operators k_set_operators = operators_of<Isa>();

}  // namespace

constinit const Operators* const k_operators = &k_set_operators;

}  // namespace quorvane::graph::layout::multipole::expansion::avx2

#else

constinit const quorvane::graph::layout::multipole::expansion::Operators* const
    quorvane::graph::layout::multipole::expansion::avx2::k_operators = nullptr;

#endif
