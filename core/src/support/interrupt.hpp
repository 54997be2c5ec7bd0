#pragma once

#include <cstddef>
#include <functional>

namespace quorvane::support {

// The caller's check for a pending interrupt: it returns to go on or throws to abandon the call.
using InterruptCheck = std::function<void()>;

// Items a linear pass handles between two checks. A pass over a few bytes per item gets through
// 2^16 of them in well under a millisecond, so even a call over hundreds of millions of items
// answers promptly, while the check costs nothing measurable beside the items' own work.
inline constexpr std::size_t k_items_between_checks = std::size_t{1} << 16;

// Runs `check` (when set) on item 0 of a pass and on every k_items_between_checks-th item after.
inline void poll_interrupt(const InterruptCheck& check, std::size_t item) {
  if (item % k_items_between_checks == 0 && check) check();
}

}  // namespace quorvane::support
