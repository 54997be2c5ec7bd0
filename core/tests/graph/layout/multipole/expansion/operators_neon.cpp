// The AArch64 set's operators (see operator_table.hpp), behind the guard of the library's unit.
#include "graph/layout/multipole/expansion/operator_table.hpp"

#if defined(__aarch64__) || defined(_M_ARM64)

#include "graph/layout/multipole/expansion/isa_neon.hpp"
#include "graph/layout/multipole/expansion/operator_entries.hpp"

namespace quorvane::graph::layout::multipole::expansion::neon {
namespace {

// The layers of the library's NEON unit.
struct Isa {
  using Single = NeonComplex;
  using Pairs = NeonComplex;
};

constinit const Operators k_set_operators = operators_of<Isa>();

}  // namespace

constinit const Operators* const k_operators = &k_set_operators;

}  // namespace quorvane::graph::layout::multipole::expansion::neon

#else

constinit const quorvane::graph::layout::multipole::expansion::Operators* const
    quorvane::graph::layout::multipole::expansion::neon::k_operators = nullptr;

#endif
