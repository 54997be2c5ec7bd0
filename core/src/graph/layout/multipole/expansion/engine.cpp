#include "graph/layout/multipole/expansion/engine.hpp"

#include "error.hpp"
#include "support/compiler.hpp"

namespace quorvane::graph::layout::multipole::expansion {
namespace {

#if defined(QUORVANE_AVX_ENGINE) && !defined(QUORVANE_NO_AVX)
// The processor and the operating system support AVX (libgcc checks both). The explicit init
// makes the answer independent of the order of static initialisation; without it the features
// could read as absent, which would only select the 128-bit engine.
const bool k_has_avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
#endif

}  // namespace

bool supported(InstructionSet set) {
  switch (set) {
    case InstructionSet::scalar:
      return true;
    case InstructionSet::sse2:
#if defined(QUORVANE_SSE2)
      return true;
#else
      return false;
#endif
    case InstructionSet::avx:
#if defined(QUORVANE_AVX_ENGINE) && !defined(QUORVANE_NO_AVX)
      return k_has_avx;
#else
      return false;
#endif
    case InstructionSet::neon:
#if defined(__aarch64__) || defined(_M_ARM64)
      return true;
#else
      return false;
#endif
  }
  return false;
}

InstructionSet best_instruction_set() {
  if (supported(InstructionSet::neon)) return InstructionSet::neon;
  if (supported(InstructionSet::avx)) return InstructionSet::avx;
  if (supported(InstructionSet::sse2)) return InstructionSet::sse2;
  return InstructionSet::scalar;
}

const Engine& engine(InstructionSet set) {
  check(supported(set), "assertion failed: the instruction set is supported");
  switch (set) {
#if defined(QUORVANE_AVX_ENGINE) && !defined(QUORVANE_NO_AVX)
    case InstructionSet::avx:
      return avx::k_engine;
#endif
#if defined(QUORVANE_SSE2)
    case InstructionSet::sse2:
      return sse2::k_engine;
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
    case InstructionSet::neon:
      return neon::k_engine;
#endif
    default:
      return scalar::k_engine;
  }
}

void fail_assertion(const char* text) {
  fail(text);
}

}  // namespace quorvane::graph::layout::multipole::expansion
