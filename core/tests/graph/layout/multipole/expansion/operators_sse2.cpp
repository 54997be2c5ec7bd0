// The 128-bit set's operators (see operator_table.hpp), behind the guard of the library's unit.
#include "graph/layout/multipole/expansion/operator_table.hpp"
#include "support/compiler.hpp"

#if defined(QUORVANE_SSE2)

#include "graph/layout/multipole/expansion/isa_sse2.hpp"
#include "graph/layout/multipole/expansion/operator_entries.hpp"

namespace quorvane::graph::layout::multipole::expansion::sse2 {
namespace {

// The layers of the library's 128-bit unit.
struct Isa {
  using Single = Sse2Complex;
  using Pairs = Sse2Complex;
};

constinit const Operators k_set_operators = operators_of<Isa>();

}  // namespace

constinit const Operators* const k_operators = &k_set_operators;

}  // namespace quorvane::graph::layout::multipole::expansion::sse2

#else

constinit const quorvane::graph::layout::multipole::expansion::Operators* const
    quorvane::graph::layout::multipole::expansion::sse2::k_operators = nullptr;

#endif
