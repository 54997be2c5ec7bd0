#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "support/interrupt.hpp"
#include "vec2.hpp"

namespace quorvane {

// One row of boxes while `get_box_offsets` runs.
struct RowInfo {
  std::vector<std::size_t> indices;
  float width = 0.0f;
  float height = 0.0f;
};

// Lower-left corner of every box (width, height) after arranging the boxes in rows, tallest
// first, each into the row (or a new row) that keeps the covered area closest to a square.
// `check_interrupt`, when set, runs every so many boxes and may throw to abandon the call.
std::vector<Vec2> get_box_offsets(const std::vector<Vec2>& sizes,
                                  const support::InterruptCheck& check_interrupt = {});

// Moves every component's drawing (each non-empty) into its own padded cell, side by side.
void pack_components(std::vector<std::vector<Vec2>>& components);

// The same for drawings kept one after another in `positions`: drawing k is positions
// starts[k] .. starts[k + 1], so a million one-node drawings need no vector each. `starts` holds
// one entry more than there are drawings. `check_interrupt` as for `get_box_offsets`.
void pack_drawings(std::span<Vec2> positions, std::span<const std::size_t> starts,
                   const support::InterruptCheck& check_interrupt = {});

}  // namespace quorvane
