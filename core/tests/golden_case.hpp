#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"

namespace quorvane::testing {

// One input of the shared golden cases: "N M", M edges "a b", "lengths none" or "lengths K" and
// K decimal values, "seed none" or "seed S".
struct GoldenCase {
  std::uint32_t n_nodes = 0;
  std::vector<graph::Edge> edges;
  std::optional<std::vector<float>> lengths;
  std::optional<std::uint64_t> seed;
};

// The folder of the shared golden cases.
inline std::filesystem::path golden_cases_dir() {
  return std::filesystem::path(QUORVANE_GOLDEN_DIR) / "cases";
}

// Lengths are read as doubles and rounded to f32, as the module converts them.
inline GoldenCase read_golden_case(const std::filesystem::path& path) {
  std::ifstream in(path);
  GoldenCase c;
  std::size_t m = 0;
  in >> c.n_nodes >> m;
  c.edges.resize(m);
  for (graph::Edge& e : c.edges)
    in >> e.a >> e.b;
  std::string word;
  std::string value;
  in >> word >> value;
  if (value != "none") {
    const std::size_t count = std::stoul(value);
    c.lengths.emplace();
    for (std::size_t i = 0; i < count && (in >> value); ++i)
      c.lengths->push_back(static_cast<float>(std::strtod(value.c_str(), nullptr)));
  }
  in >> word >> value;
  if (value != "none") c.seed = std::stoull(value);
  return c;
}

}  // namespace quorvane::testing
