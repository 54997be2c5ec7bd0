// Inputs on which the core fuzzer (fuzz/) once found a fault, decoded and judged as the fuzzer
// decodes and judges them, so that each fault stays fixed in the ordinary build.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core_input.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegression, SavedInputsEndInAllowedOutcomes) {
  const fs::path folder = fs::path(QUORVANE_FUZZ_DIR) / "regressions" / "core";
  std::vector<fs::path> inputs;
  if (fs::is_directory(folder)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().extension() != ".md") inputs.push_back(entry);
    }
  }
  if (inputs.empty()) GTEST_SKIP() << "no saved inputs in " << folder;
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    const std::optional<std::string> fault = fuzz::judge(fuzz::decode(data));
    EXPECT_FALSE(fault.has_value()) << *fault;
  }
}

}  // namespace
}  // namespace quorvane
