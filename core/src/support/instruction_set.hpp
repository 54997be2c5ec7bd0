#pragma once

namespace quorvane::support {

// The instruction sets the library has kernels for. The scalar set is always built and is the
// reference every other one is compared with; the 128-bit set wherever the compiler targets SSE2;
// the 256-bit set (which needs AVX2) on x86-64 with GCC or Clang; NEON on AArch64. A set runs only
// where the processor and the operating system support it, and the build may cap the widest set
// (QUORVANE_WIDEST_INSTRUCTION_SET in CMake). All give the same bits.
enum class InstructionSet { scalar, sse2, avx2, neon };

// Whether the processor and the operating system run the set's instructions, whether or not this
// build has kernels for it (expansion::supported says whether it does). Asks the processor once,
// on first use.
bool processor_supports(InstructionSet set);

// Whether this build has the set's kernels, the processor runs them and the build's cap allows
// them. Defined with the kernel tables (graph/layout/multipole/expansion/engine.cpp).
bool supported(InstructionSet set);
// The widest supported set: what every pass of the library runs on unless a caller picks another.
InstructionSet best_instruction_set();

}  // namespace quorvane::support
