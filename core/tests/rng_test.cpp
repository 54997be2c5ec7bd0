#include "rng.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace quorvane {
namespace {

using testing::bits;

// One block of the reference vectors: a header ("words SEED" or "index SEED BOUND") and the
// values that follow it, kept as text so that hex words and decimal draws share one reader.
struct GoldenBlock {
  std::string kind;
  std::uint64_t seed = 0;
  std::uint64_t bound = 0;
  std::vector<std::string> values;
};

std::vector<GoldenBlock> read_golden_blocks(const std::filesystem::path& path) {
  std::vector<GoldenBlock> blocks;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("words ") || line.starts_with("index ")) {
      std::istringstream header(line);
      GoldenBlock block;
      header >> block.kind >> block.seed;
      if (block.kind == "index") header >> block.bound;
      blocks.push_back(std::move(block));
    } else if (!blocks.empty()) {
      blocks.back().values.push_back(line);
    }
  }
  return blocks;
}

std::string hex_word(std::uint32_t word) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", word);
  return text;
}

TEST(RngTest, ReproducesReferenceVectors) {
  const std::filesystem::path path = std::filesystem::path(QUORVANE_GOLDEN_DIR) / "rng.txt";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no reference vectors at " << path;
  const std::vector<GoldenBlock> blocks = read_golden_blocks(path);
  ASSERT_FALSE(blocks.empty());

  std::size_t words_blocks = 0;
  std::size_t wide_index_blocks = 0;
  for (const GoldenBlock& block : blocks) {
    SCOPED_TRACE(block.kind + " " + std::to_string(block.seed) + " " + std::to_string(block.bound));
    Rng rng(block.seed);
    if (block.kind == "words") {
      ASSERT_EQ(block.values.size(), 80u);
      ++words_blocks;
      for (std::size_t i = 0; i < block.values.size(); ++i) {
        ASSERT_EQ(hex_word(rng.next_u32()), block.values[i]) << "word " << i;
      }
    } else {
      ASSERT_EQ(block.values.size(), 40u);
      if (block.bound > 0xFFFFFFFFu) ++wide_index_blocks;
      for (std::size_t i = 0; i < block.values.size(); ++i) {
        ASSERT_EQ(std::to_string(rng.uniform_index(block.bound)), block.values[i]) << "draw " << i;
      }
    }
  }
  // Guards against a reader that silently drops blocks and so tests nothing.
  EXPECT_GT(words_blocks, 0u);
  EXPECT_GT(wide_index_blocks, 0u);
}

TEST(RngTest, UniformFloatIsTopTwentyFourBitsOfTheNextWord) {
  for (const std::uint64_t seed : {0ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
    Rng words(seed);
    Rng floats(seed);
    // Long enough to cross several 16-word blocks; alternating float and word draws checks that
    // a float takes exactly one word from the shared stream.
    for (int i = 0; i < 100; ++i) {
      const std::uint32_t w = words.next_u32();
      const double expected = static_cast<double>(w >> 8) / 16777216.0;
      if (i % 3 == 2) {
        EXPECT_EQ(floats.next_u32(), w) << "seed " << seed << " draw " << i;
        continue;
      }
      const float f = floats.uniform_float();
      EXPECT_EQ(bits(f), bits(static_cast<float>(expected))) << "seed " << seed << " draw " << i;
      EXPECT_LT(f, 1.0f);
    }
  }
}

TEST(RngTest, WideDrawsJoinConsecutiveWordsAcrossBlockBoundaries) {
  Rng words(7);
  Rng wide(7);
  // One narrow draw first puts every wide draw on an odd offset, so one of them straddles the
  // end of the first block.
  EXPECT_EQ(wide.next_u32(), words.next_u32());
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t low = words.next_u32();
    const std::uint64_t high = words.next_u32();
    EXPECT_EQ(wide.next_u64(), (high << 32) | low) << "draw " << i;
  }
}

TEST(RngTest, IndexBelowZeroIsAnInternalError) {
  Rng rng(42);
  EXPECT_INTERNAL_ERROR(rng.uniform_index(0), "assertion failed: bound > 0");
}

using testing::ScriptedGenerator;

TEST(ShuffleTest, DrawsFromTheBackAndSwapsWithTheDrawnIndex) {
  ScriptedGenerator generator({1, 3, 0, 0});
  std::vector<int> items = {0, 1, 2, 3, 4};
  shuffle(generator, std::span<int>(items));

  EXPECT_EQ(generator.bounds, (std::vector<std::uint64_t>{5, 4, 3, 2}));
  // i=4 swaps with 1, i=3 stays, i=2 swaps with 0, i=1 swaps with 0.
  EXPECT_EQ(items, (std::vector<int>{4, 2, 0, 3, 1}));
}

TEST(ShuffleTest, DrawsNothingBelowTwoElementsAndOnceForTwo) {
  for (const std::size_t n : {0u, 1u}) {
    ScriptedGenerator generator;
    std::vector<int> items(n, 9);
    shuffle(generator, std::span<int>(items));
    EXPECT_TRUE(generator.bounds.empty()) << n << " elements";
    EXPECT_EQ(items, std::vector<int>(n, 9));
  }
  ScriptedGenerator generator({0});
  std::vector<int> pair = {5, 6};
  shuffle(generator, std::span<int>(pair));
  EXPECT_EQ(generator.bounds, std::vector<std::uint64_t>{2});
  EXPECT_EQ(pair, (std::vector<int>{6, 5}));
}

}  // namespace
}  // namespace quorvane
