#include "graph/layout/multipole/expansion/operator_table.hpp"

#include "error.hpp"

namespace quorvane::graph::layout::multipole::expansion {

const Operators& operators(InstructionSet set) {
  const Operators* table = nullptr;
  switch (set) {
    case InstructionSet::scalar:
      table = scalar::k_operators;
      break;
    case InstructionSet::sse2:
      table = sse2::k_operators;
      break;
    case InstructionSet::avx2:
      table = avx2::k_operators;
      break;
    case InstructionSet::neon:
      table = neon::k_operators;
      break;
  }
  // A set the library runs has its kernels in this build, and so has its test unit.
  check(supported(set) && table != nullptr, "assertion failed: the test has the set's operators");
  return *table;
}

}  // namespace quorvane::graph::layout::multipole::expansion
