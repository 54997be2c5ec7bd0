#include "support/instruction_set.hpp"

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#elif defined(_M_X64)
#include <intrin.h>
#endif

namespace quorvane::support {
namespace {

constexpr std::uint32_t bit(unsigned n) {
  return std::uint32_t{1} << n;
}

// What the processor and the operating system support, of what the kernels need.
struct Features {
  bool sse2 = false;
  bool avx2 = false;
  bool neon = false;
};

Features probe() {
  std::uint32_t leaf0[4] = {};
  std::uint32_t leaf1[4] = {};
  std::uint32_t leaf7[4] = {};
  std::uint64_t xcr0 = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __cpuid(0, leaf0[0], leaf0[1], leaf0[2], leaf0[3]);
  __cpuid(1, leaf1[0], leaf1[1], leaf1[2], leaf1[3]);
  if (leaf0[0] >= 7) __cpuid_count(7, 0, leaf7[0], leaf7[1], leaf7[2], leaf7[3]);
  // xgetbv is only defined where OSXSAVE says so; written out, as its intrinsic needs -mxsave.
  if ((leaf1[2] & bit(27)) != 0) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    xcr0 = (std::uint64_t{high} << 32) | low;
  }
#elif defined(_M_X64)
  int r[4];
  __cpuid(r, 0);
  leaf0[0] = static_cast<std::uint32_t>(r[0]);
  __cpuid(r, 1);
  for (int k = 0; k < 4; ++k)
    leaf1[k] = static_cast<std::uint32_t>(r[k]);
  if (leaf0[0] >= 7) {
    __cpuidex(r, 7, 0);
    for (int k = 0; k < 4; ++k)
      leaf7[k] = static_cast<std::uint32_t>(r[k]);
  }
  if ((leaf1[2] & bit(27)) != 0) xcr0 = _xgetbv(0);
#elif defined(__aarch64__) || defined(_M_ARM64)
  // NEON is part of the AArch64 baseline.
  return {false, false, true};
#endif
  const X86Features x86 = x86_features(leaf0[0], leaf1, leaf7, xcr0);
  return {x86.sse2, x86.avx2, false};
}

// Asked on first use rather than at static initialisation, so that no initialiser of another
// unit can see it unset.
const Features& features() {
  static const Features f = probe();
  return f;
}

}  // namespace

X86Features x86_features(std::uint32_t max_leaf, const std::uint32_t (&leaf1)[4],
                         const std::uint32_t (&leaf7)[4], std::uint64_t xcr0) {
  X86Features f;
  f.sse2 = (leaf1[3] & bit(26)) != 0;
  const bool os_saves_ymm = (leaf1[2] & bit(27)) != 0 && (xcr0 & 6) == 6;
  f.avx2 = os_saves_ymm && (leaf1[2] & bit(28)) != 0 && max_leaf >= 7 && (leaf7[1] & bit(5)) != 0;
  return f;
}

bool processor_supports(InstructionSet set) {
  switch (set) {
    case InstructionSet::scalar:
      return true;
    case InstructionSet::sse2:
      return features().sse2;
    case InstructionSet::avx2:
      return features().avx2;
    case InstructionSet::neon:
      return features().neon;
  }
  return false;
}

}  // namespace quorvane::support
