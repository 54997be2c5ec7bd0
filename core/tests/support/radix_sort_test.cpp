#include "support/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace quorvane::support {
namespace {

struct Item {
  std::uint64_t key = 0;
  std::uint32_t order = 0;  // position before sorting: ties must keep it
  friend bool operator==(const Item&, const Item&) = default;
};

template <std::size_t key_bytes, std::size_t digit_bits = 8>
void expect_stable_sort(std::vector<Item> items) {
  std::vector<Item> expected = items;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Item& a, const Item& b) { return a.key < b.key; });
  std::vector<Item> buffer;
  radix_sort_by_key<key_bytes, digit_bits>(items, buffer,
                                           [](const Item& item) { return item.key; });
  EXPECT_EQ(items, expected);
}

// Keys of every width the tree gives (48-bit codes, and full 64-bit ones where a coordinate
// saturated), with ties, digits that all keys share, and the shortest inputs; in bytes and in
// the 12-bit digits that larger sets take, which do not divide 64 bits.
TEST(RadixSort, MatchesAStableSortByKey) {
  std::mt19937_64 random(3);
  struct Case {
    const char* name;
    std::size_t count;
    std::uint64_t mask;  // the key bits that vary
  };
  const Case cases[] = {
      {"empty", 0, ~std::uint64_t{0}},
      {"one", 1, ~std::uint64_t{0}},
      {"two", 2, 0xFF},
      {"48-bit", 3000, 0xFFFFFFFFFFFF},
      {"few values", 1000, 0x0300000000F0},
      {"one shared byte", 500, 0xFFFF00FFFFFF},
      {"a shared byte and 12-bit digit", 500, 0xFFF000FFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items(c.count);
    for (std::uint32_t i = 0; i < items.size(); ++i)
      items[i] = {random() & c.mask, i};
    expect_stable_sort<6>(items);
    expect_stable_sort<6, 12>(items);
    std::vector<Item> wide = items;
    for (Item& item : wide)
      item.key |= (random() & 1) << 63;
    expect_stable_sort<8>(wide);
    expect_stable_sort<8, 12>(wide);
  }
}

}  // namespace
}  // namespace quorvane::support
