#include "graph/layout/multipole/expansion/engine.hpp"

#include "error.hpp"

namespace quorvane::graph::layout::multipole::expansion {
namespace {

// The widest set the build may run: 0 scalar, 1 a 128-bit set (SSE2 or NEON), 2 the 256-bit one
// (the QUORVANE_WIDEST_INSTRUCTION_SET option of core/CMakeLists.txt).
constexpr int k_widest = QUORVANE_WIDEST_INSTRUCTION_SET;

// The table of `set` where this build has one and may run it, else null.
const Engine* table_of(InstructionSet set) {
  switch (set) {
    case InstructionSet::scalar:
      return scalar::k_table;
    case InstructionSet::sse2:
      return k_widest >= 1 ? sse2::k_table : nullptr;
    case InstructionSet::avx2:
      return k_widest >= 2 ? avx2::k_table : nullptr;
    case InstructionSet::neon:
      return k_widest >= 1 ? neon::k_table : nullptr;
  }
  return nullptr;
}

}  // namespace

const Engine& engine(InstructionSet set) {
  check(supported(set), "assertion failed: the instruction set is supported");
  return *table_of(set);
}

void fail_assertion(const char* text) {
  fail(text);
}

}  // namespace quorvane::graph::layout::multipole::expansion

namespace quorvane::support {

bool supported(InstructionSet set) {
  return graph::layout::multipole::expansion::table_of(set) != nullptr && processor_supports(set);
}

InstructionSet best_instruction_set() {
  for (const InstructionSet set :
       {InstructionSet::avx2, InstructionSet::neon, InstructionSet::sse2})
    if (supported(set)) return set;
  return InstructionSet::scalar;
}

}  // namespace quorvane::support
