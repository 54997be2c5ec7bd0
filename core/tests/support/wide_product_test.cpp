#include "support/wide_product.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace quorvane::support {
namespace {

struct Case {
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t high;
  std::uint64_t low;
};

constexpr std::uint64_t k_max = ~std::uint64_t{0};

// Each carry path of the form from 32-bit halves: none, out of the low half's top, out of the
// middle sum, and all of them at once.
constexpr Case k_cases[] = {
    {0, 0, 0, 0},
    {1, k_max, 0, k_max},
    {k_max, k_max, k_max - 1, 1},
    {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1, 0},
    {std::uint64_t{1} << 63, 2, 1, 0},
    {0xffffffffu, 0xffffffffu, 0, 0xfffffffe00000001u},
    {0x1'0000'0001u, 0xffff'ffff'ffff'ffffu, 0x1'0000'0000u, 0xffff'fffe'ffff'ffffu},
    {0x0123'4567'89ab'cdefu, 0xfedc'ba98'7654'3210u, 0x0121'fa00'ad77'd742u,
     0x2236'd88f'e561'8cf0u},
};

TEST(WideProduct, EveryFormGivesTheExactHalves) {
  for (const Case& c : k_cases) {
    for (const WideProduct p : {multiply_wide(c.a, c.b), multiply_wide_portable(c.a, c.b),
                                multiply_wide_portable(c.b, c.a)}) {
      EXPECT_EQ(p.high, c.high) << std::hex << c.a << " * " << c.b;
      EXPECT_EQ(p.low, c.low) << std::hex << c.a << " * " << c.b;
    }
  }
}

// Where the compiler's own form is a 128-bit type or instruction, the portable one agrees with it
// on draws of every magnitude.
TEST(WideProduct, PortableFormMatchesTheCompilersOnSeededDraws) {
  std::mt19937_64 draw(20261218);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t a = draw() >> (draw() % 64);
    const std::uint64_t b = draw() >> (draw() % 64);
    const WideProduct expected = multiply_wide(a, b);
    const WideProduct got = multiply_wide_portable(a, b);
    ASSERT_EQ(got.high, expected.high) << std::hex << a << " * " << b;
    ASSERT_EQ(got.low, expected.low) << std::hex << a << " * " << b;
  }
}

}  // namespace
}  // namespace quorvane::support
