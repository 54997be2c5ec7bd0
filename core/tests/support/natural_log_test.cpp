#include "support/natural_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "test_util.hpp"

#if defined(__SSE2__)
#include "support/natural_log_sse2.hpp"
#endif

namespace quorvane::support {
namespace {

#if defined(__SSE2__)
// Through a pointer the compiler cannot see through, so that every value comes from the C
// library at run time rather than from a constant folded at build time.
float (*volatile library_log)(float) = logf;

// Every one of the 2^32 inputs, eight consecutive bit patterns at a time, through the 128-bit
// kernel and, where the processor runs it, the 256-bit one. NaN counts as NaN on both sides:
// which payload survives is not fixed, and nothing reads it.
TEST(NaturalLog, GivesTheLibraryResultForEveryInput) {
  const graph::layout::multipole::expansion::Engine* const wide =
      supported(InstructionSet::avx2)
          ? &graph::layout::multipole::expansion::engine(InstructionSet::avx2)
          : nullptr;
  std::uint64_t mismatches = 0;
  const auto compare = [&](const std::uint32_t* inputs, const float* results) {
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      const float expected = library_log(std::bit_cast<float>(inputs[lane]));
      const float got = results[lane];
      if (testing::bits(got) == testing::bits(expected) ||
          (std::isnan(got) && std::isnan(expected)))
        continue;
      if (++mismatches <= 10) {
        ADD_FAILURE() << std::hex << "input bits 0x" << inputs[lane] << ": got 0x"
                      << testing::bits(got) << ", the library 0x" << testing::bits(expected);
      }
    }
  };
  for (std::uint64_t first = 0; first <= 0xffffffffu; first += 8) {
    alignas(16) std::uint32_t inputs[8];
    for (std::uint32_t lane = 0; lane < 8; ++lane)
      inputs[lane] = static_cast<std::uint32_t>(first) + lane;
    alignas(16) float results[8];
    for (std::uint32_t half = 0; half < 8; half += 4) {
      _mm_store_ps(results + half, natural_log4(_mm_castsi128_ps(_mm_load_si128(
                                       reinterpret_cast<const __m128i*>(inputs + half)))));
    }
    compare(inputs, results);
    if (wide == nullptr) continue;
    wide->logs(reinterpret_cast<const float*>(inputs), 8, results);
    compare(inputs, results);
  }
  EXPECT_EQ(mismatches, 0u);
}
#endif

}  // namespace
}  // namespace quorvane::support
