#pragma once

#include <cstddef>

namespace quorvane::support {

// Drawings from this many nodes hand freed heap memory back to the system at the points where
// much of it has just been freed.
inline constexpr std::size_t k_release_nodes = 50000;

// Building and placing a level, and growing the force iteration's scratch arrays from one
// level to the next, free many blocks that the C library keeps resident in its heap, where the
// large arrays mapped on their own cannot reuse them. Handed back, they no longer add to the
// peak. Changes no result.
void release_freed_memory();

}  // namespace quorvane::support
