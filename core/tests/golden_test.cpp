// Whole layouts against expected bit patterns produced independently; skipped when the shared
// golden folder is not beside the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "golden_case.hpp"
#include "lib.hpp"
#include "test_util.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

std::string hex(float v) {
  // Eight zero-padded hex digits and the terminator fill the nine bytes exactly, so 1.0f prints as
  // 3f800000.
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08x", testing::bits(v));
  return buffer;
}

// Equal bits, or NaN on both sides: processors differ in the sign and payload of the NaN an
// invalid operation makes (x86 sets the sign, Arm does not), and nothing reads them.
bool same_coordinate(float got, const std::string& expected) {
  // The text is read in base 16. An empty string, which a truncated expectation file yields, makes
  // std::stoul throw, and that fails the test.
  const auto expected_bits = static_cast<std::uint32_t>(std::stoul(expected, nullptr, 16));
  return testing::bits(got) == expected_bits ||
         (std::isnan(got) && std::isnan(std::bit_cast<float>(expected_bits)));
}

class GoldenLayout : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenLayout, MatchesEveryBit) {
  const fs::path base = testing::golden_cases_dir() / GetParam();
  // The suffix is appended to the text instead of replacing an extension, so a case name that
  // itself contains a dot still finds its files.
  if (!fs::exists(base.string() + ".case")) GTEST_SKIP() << "golden cases not available";
  testing::GoldenCase input = testing::read_golden_case(base.string() + ".case");
  std::ifstream expected(base.string() + ".out");
  std::string status;
  expected >> status;
  auto result = layout(input.n_nodes, std::move(input.edges),
                       LayoutProps{input.seed, std::move(input.lengths), {}});
  if (status == "error") {
    std::string text;
    // Extraction of the status word stops before the following space, so getline keeps that space
    // and the comparison puts one in front of the returned text.
    std::getline(expected, text);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(" " + std::get<std::string>(result), text);
    return;
  }
  // A missing or empty .out file leaves the status empty and ends here, before any coordinate is
  // read.
  ASSERT_EQ(status, "ok");
  ASSERT_TRUE(std::holds_alternative<std::vector<Vec2>>(result));
  const auto& positions = std::get<std::vector<Vec2>>(result);
  std::size_t n = 0;
  expected >> n;
  ASSERT_EQ(positions.size(), n);
  std::size_t mismatches = 0;
  for (std::size_t v = 0; v < n; ++v) {
    std::string x, y;
    expected >> x >> y;
    if (!same_coordinate(positions[v].x, x) || !same_coordinate(positions[v].y, y)) {
      // The first five differing nodes are printed; later ones are still counted for the total
      // below.
      if (++mismatches <= 5)
        ADD_FAILURE() << "node " << v << ": got " << hex(positions[v].x) << " "
                      << hex(positions[v].y) << ", expected " << x << " " << y;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload a missing folder gives an empty range. The throwing form would
  // raise while the tests are still being registered.
  for (const auto& entry : fs::directory_iterator(testing::golden_cases_dir(), error)) {
    if (entry.path().extension() == ".case") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified, so sorting keeps the order of the tests stable.
  std::sort(names.begin(), names.end());
  // A placeholder without a .case file keeps the suite from being empty, and its one test reports
  // a skip.
  if (names.empty()) names.push_back("absent");
  return names;
}

INSTANTIATE_TEST_SUITE_P(SharedCases, GoldenLayout, ::testing::ValuesIn(case_names()),
                         [](const auto& info) {
                           // GoogleTest accepts letters, digits and underscores in parameter
                           // names, so "a-b" becomes "a_b". Case names must still differ after
                           // this replacement, because test names have to be unique.
                           std::string name = info.param;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace quorvane
