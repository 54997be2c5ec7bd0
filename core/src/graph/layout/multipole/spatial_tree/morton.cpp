#include "graph/layout/multipole/spatial_tree/morton.hpp"

// The functions are inline in the header; these compile-time checks pin their corner cases.
namespace quorvane::graph::layout::multipole::spatial_tree::morton {

static_assert(encode(1, 0) == 1 && encode(0, 1) == 2 && encode(3, 0) == 5);
static_assert(encode(0xFFFFFFFFu, 0xFFFFFFFFu) == ~std::uint64_t{0});
static_assert(decode(encode(0xDEADBEEFu, 0x12345678u)) == 0xDEADBEEFu);
static_assert(decode(encode(0xDEADBEEFu, 0x12345678u) >> 1) == 0x12345678u);
static_assert(first_set_bit(0) == 64 && first_set_bit(1) == 63 && first_set_bit(~0ull) == 0);

}  // namespace quorvane::graph::layout::multipole::spatial_tree::morton
