#include "support/natural_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "graph/layout/multipole/spring_kernels.hpp"
#include "support/compiler.hpp"
#include "test_util.hpp"

namespace quorvane::support {
namespace {

#if defined(QUORVANE_SSE2)
// The reference is the C library's `logf` where it computes it by the same algorithm: glibc, and
// musl, the other C library of Linux. Elsewhere (Windows' C runtimes among them) `logf` rounds
// some inputs differently, and the kernels are held to the plain function, which Linux holds to
// the library. Through a pointer the compiler cannot see through, so that every value comes from
// the function at run time rather than from a constant folded at build time.
#if defined(__GLIBC__) || (defined(__linux__) && !defined(__ANDROID__))
float (*volatile reference_log)(float) = logf;
constexpr const char* k_reference = "the library";
constexpr bool k_library_reference = true;
#else
float (*volatile reference_log)(float) = natural_log;
constexpr const char* k_reference = "the plain function";
constexpr bool k_library_reference = false;
#endif

// Every one of the 2^32 inputs, eight consecutive bit patterns at a time, through the plain
// function, the 128-bit kernel and, where the processor runs it, the 256-bit one. NaN counts as
// NaN on both sides: which payload survives is not fixed, and nothing reads it.
TEST(NaturalLog, GivesTheLibraryResultForEveryInput) {
  const graph::layout::multipole::SpringKernels* const wide =
      graph::layout::multipole::wide_spring_kernels();
  std::uint64_t mismatches = 0;
  alignas(16) std::uint32_t inputs[8];
  float expected[8];
  const auto compare = [&](const char* form, const float* results) {
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      const float got = results[lane];
      if (testing::bits(got) == testing::bits(expected[lane]) ||
          (std::isnan(got) && std::isnan(expected[lane])))
        continue;
      if (++mismatches <= 10) {
        ADD_FAILURE() << form << std::hex << ", input bits 0x" << inputs[lane] << ": got 0x"
                      << testing::bits(got) << ", " << k_reference << " 0x"
                      << testing::bits(expected[lane]);
      }
    }
  };
  for (std::uint64_t first = 0; first <= 0xffffffffu; first += 8) {
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      inputs[lane] = static_cast<std::uint32_t>(first) + lane;
      expected[lane] = reference_log(std::bit_cast<float>(inputs[lane]));
    }
    alignas(16) float results[8];
    if constexpr (k_library_reference) {
      for (std::uint32_t lane = 0; lane < 8; ++lane)
        results[lane] = natural_log(std::bit_cast<float>(inputs[lane]));
      compare("plain", results);
    }
    for (std::uint32_t half = 0; half < 8; half += 4) {
      _mm_store_ps(results + half, natural_log4(_mm_castsi128_ps(_mm_load_si128(
                                       reinterpret_cast<const __m128i*>(inputs + half)))));
    }
    compare("128-bit", results);
    if (wide == nullptr) continue;
    wide->logs(reinterpret_cast<const float*>(inputs), 8, results);
    compare("256-bit", results);
  }
  EXPECT_EQ(mismatches, 0u);
}
#endif

}  // namespace
}  // namespace quorvane::support
