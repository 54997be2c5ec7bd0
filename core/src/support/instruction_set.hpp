#pragma once

#include <cstdint>

namespace quorvane::support {

// The instruction sets the library has kernels for. The scalar set is always built and is the
// reference every other one is compared with; the 128-bit set wherever the compiler targets SSE2;
// the 256-bit set (which needs AVX2) on x86-64 with GCC or Clang; NEON on AArch64. A set runs only
// where the processor and the operating system support it, and the build may cap the widest set
// (QUORVANE_WIDEST_INSTRUCTION_SET in CMake). All give the same bits.
enum class InstructionSet { scalar, sse2, avx2, neon };

// What the x86 processor and the operating system support, of what the kernels need, from the
// processor's answers: the largest cpuid leaf, leaves 1 and 7 (eax, ebx, ecx, edx) and XCR0 (0
// where OSXSAVE is clear). AVX2 needs its instructions (leaf 7), AVX itself (leaf 1) and an
// operating system that saves the YMM registers on a context switch (OSXSAVE, then XCR0 bits 1
// and 2): without that the upper halves of the registers would be lost.
struct X86Features {
  bool sse2 = false;
  bool avx2 = false;
};
X86Features x86_features(std::uint32_t max_leaf, const std::uint32_t (&leaf1)[4],
                         const std::uint32_t (&leaf7)[4], std::uint64_t xcr0);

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
