// libFuzzer target for the layout library: bytes become a graph, lengths, a seed and an interrupt
// check (see core_input.hpp); any outcome other than those `judge` allows aborts, and so does
// any sanitizer report.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvane::fuzz::Input input = quorvane::fuzz::decode({data, size});
  if (const std::optional<std::string> fault = quorvane::fuzz::judge(input)) {
    std::fprintf(stderr, "quorvane fuzz: %s (%u nodes, %zu edges)\n", fault->c_str(), input.n_nodes,
                 input.edges.size());
    std::abort();
  }
  return 0;
}
