// The scalar operators, the reference every other set's are compared with (see operator_table.hpp).
#include "graph/layout/multipole/expansion/isa_scalar.hpp"
#include "graph/layout/multipole/expansion/operator_entries.hpp"

namespace quorvane::graph::layout::multipole::expansion::scalar {
namespace {

// The layers of the library's scalar unit.
struct Isa {
  using Single = ScalarComplex;
  using Pairs = ScalarComplex;
};

constinit const Operators k_set_operators = operators_of<Isa>();

}  // namespace

constinit const Operators* const k_operators = &k_set_operators;

}  // namespace quorvane::graph::layout::multipole::expansion::scalar
